// The platform parts against buses of the tests' own: the login item over the user manager's
// D-Bus (or its autostart fallback), the power policy, desktop notifications and lingering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "error.h"
#include "platform/linger.h"
#include "platform/login_item.h"
#include "platform/notifier.h"
#include "platform/power_policy.h"
#include "test_support.h"
#include "unique_fd.h"

namespace trellisant::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A D-Bus peer on a Unix socket: it plays the bus daemon and the service under test, so that
// the product's real sd-bus code runs without a daemon. It notes the member of every call;
// handlers run on its own thread and must reply; calls without one get an empty answer.
class FakeBus {
 public:
  using Handler = std::function<void(sd_bus_message* call)>;
  explicit FakeBus(fs::path socket) : socket_(std::move(socket)) {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      throw std::runtime_error("fake bus: cannot listen on " + socket_.string());
    handle("Hello", [](sd_bus_message* m) { sd_bus_reply_method_return(m, "s", ":1.1"); });
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  void handle(const std::string& member, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[member] = std::move(handler);
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // The members called since the last look, but for Hello, Ping, (Add/Remove)Match and Get*.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    std::erase_if(calls_, [](auto& c) { return c == "Hello" || c == "Ping" || c.ends_with("Match") || c.starts_with("Get"); });
    return std::exchange(calls_, {});
  }

 private:
  static int dispatch(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* bus = static_cast<FakeBus*>(self);
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    std::string member = sd_bus_message_get_member(message);
    Handler handler;
    {
      std::lock_guard lock(bus->mutex_);
      bus->calls_.push_back(member);
      handler = bus->handlers_[member];
    }
    handler ? handler(message) : (void)sd_bus_reply_method_return(message, "");
    return 1;
  }
  void serve(std::stop_token stop) {
    std::vector<sd_bus*> buses;
    for (; !stop.stop_requested(); ::usleep(5000)) {
      if (int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); client >= 0) {
        sd_bus* bus = nullptr;
        sd_id128_t id;
        sd_id128_randomize(&id);
        sd_bus_new(&bus);
        sd_bus_set_fd(bus, client, client);
        sd_bus_set_server(bus, 1, id);
        sd_bus_negotiate_fds(bus, 1);
        sd_bus_add_filter(bus, nullptr, &FakeBus::dispatch, this);
        sd_bus_start(bus) >= 0 ? buses.push_back(bus) : (void)sd_bus_unref(bus);
      }
      std::erase_if(buses, [](sd_bus* bus) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        return r < 0 && !sd_bus_flush_close_unref(bus);
      });
    }
    for (sd_bus* bus : buses) sd_bus_flush_close_unref(bus);
  }

  fs::path socket_;
  UniqueFd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> calls_;
  std::jthread thread_;
};

// systemd's user manager: keeps the unit file's state and reports each job's end ("failed"
// with `jobsFail`), unless `stopsHang`: then a stop ends only with KillUnit.
struct FakeUserManager {
  std::atomic<bool> enabled{false}, refuseEnable{false}, jobsFail{false}, stopsHang{false};
  std::atomic<int> killSignal{0};
  FakeBus bus;  // last: its thread ends before the rest goes

  explicit FakeUserManager(const fs::path& socket) : bus(socket) {
    bus.handle("GetUnitFileState", [this](sd_bus_message* m) { sd_bus_reply_method_return(m, "s", enabled ? "enabled" : "disabled"); });
    bus.handle("EnableUnitFiles", [this](sd_bus_message* m) {
      if (refuseEnable) return (void)sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.UnitMasked", "Unit file trellisant-agent.service is masked.");
      enabled = true;
      sd_bus_reply_method_return(m, "ba(sss)", 1, 0);
    });
    bus.handle("DisableUnitFiles", [this](sd_bus_message* m) { enabled = false, sd_bus_reply_method_return(m, "a(sss)", 0); });
    for (std::string member : {"StartUnit", "RestartUnit", "StopUnit", "KillUnit"}) {
      bus.handle(member, [this, member](sd_bus_message* m) {
        const char *unit = "", *mode = "";
        std::int32_t signal = 0;
        sd_bus_message_read(m, member == "KillUnit" ? "ssi" : "ss", &unit, &mode, &signal);
        killSignal = signal;
        sd_bus_reply_method_return(m, member == "KillUnit" ? "" : "o", kJob);
        if (!(stopsHang && member == "StopUnit"))
          sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             "JobRemoved", "uoss", 7u, kJob, unit, jobsFail ? "failed" : "done");
      });
    }
  }
  static constexpr const char* kJob = "/org/freedesktop/systemd1/job/7";
};

TEST(SystemdLoginItem, DrivesTheUserManagerOverTheBus) {
  TempHome home;
  FakeUserManager manager(home.root() / "bus");
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, manager.bus.address(), milliseconds(50));
  using Calls = std::vector<std::string>;
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(manager.bus.calls(), (Calls{"EnableUnitFiles", "Reload", "RestartUnit"}));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  auto unit = readText(home.root() / "home/.config/systemd/user/trellisant-agent.service");
  EXPECT_NE(unit.find("ExecStart=\"" TRELLISANT_STANDIN_AGENT "\"\n"), std::string::npos) << unit;
  item.registerItem();
  EXPECT_EQ(manager.bus.calls(), (Calls{"EnableUnitFiles", "Reload", "StartUnit"})) << "an unchanged unit is not restarted";
  item.unregisterItem();
  EXPECT_EQ(manager.bus.calls(), (Calls{"DisableUnitFiles", "Reload", "StopUnit"}));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  manager.stopsHang = true;  // a stop that outlasts the wait is finished with SIGKILL
  item.unregisterItem();
  EXPECT_EQ(manager.bus.calls(), (Calls{"DisableUnitFiles", "Reload", "StopUnit", "KillUnit"}));
  EXPECT_EQ(manager.killSignal, SIGKILL);

  // Failures are reported, never taken for success.
  manager.refuseEnable = true;
  EXPECT_EQ(failureOf([&] { item.registerItem(); }), "<other: Unit file trellisant-agent.service is masked.>");
  manager.refuseEnable = false;
  manager.jobsFail = true;
  EXPECT_EQ(failureOf([&] { item.registerItem(); }), "<other: Job for trellisant-agent.service failed: failed.>");
  SystemdLoginItem missing(home.root() / "nowhere/trellisant-agent", manager.bus.address());
  EXPECT_EQ(missing.status(), LoginItemStatus::notFound);
  EXPECT_NE(failureOf([&] { missing.registerItem(); }).find("nowhere/trellisant-agent"), std::string::npos);
}

// The agent runs from the enabling session's data folder and proxies, however it is started:
// by the user manager, detached, or by a desktop from the autostart entry in a session that has
// neither.
TEST(SystemdLoginItem, PinsTheEnablersSupportFolderAndProxiesAndFallsBackToAutostart) {
  TempHome home;  // restores XDG_DATA_HOME; the proxies set here stay for this process only
  const std::string data = home.root().string() + "/data 100% \"$HOME\" \\ `x`\tend";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("https_proxy", "http://user:p%40ss@proxy.test:3128", 1);
  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    ::unsetenv(name);
  FakeUserManager manager(home.root() / "bus");
  auto agent = home.root() / "Trellisant apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem(agent, manager.bus.address()).registerItem();
  auto unit = readText(SystemdLoginItem::unitFile());
  EXPECT_NE(unit.find("Environment=\"XDG_DATA_HOME=" + home.root().string() +
                      R"(/data 100%% \"$HOME\" \\ `x`\x09end")" "\n"
                      R"(Environment="https_proxy=http://user:p%%40ss@proxy.test:3128")" "\n"
                      R"(Environment="NO_PROXY=localhost,127.0.0.1")" "\n"),
            std::string::npos) << unit;

  // Without a user manager: the autostart entry, and a detached start.
  ::setenv("https_proxy", "http://other.test:8080", 1);
  SystemdLoginItem item(agent, "unix:path=" + (home.root() / "no-bus").string());
  item.registerItem();
  auto entry = readText(SystemdLoginItem::autostartFile());
  EXPECT_NE(entry.find("Exec=env \"XDG_DATA_HOME=" + home.root().string() + R"(/data 100%% \\"\\$HOME\\" \\\\ \\`x\\`\tend" )"
                       R"("https_proxy=http://other.test:8080" "NO_PROXY=localhost,127.0.0.1" ")" + agent.string() + "\"\n"),
            std::string::npos) << entry;
  auto started = home.root() / "home" / "standin.env";
  std::string pinned = "XDG_DATA_HOME=" + data + "\nhttps_proxy=http://other.test:8080\nNO_PROXY=localhost,127.0.0.1\n--\n";
  EXPECT_TRUE(waitUntil([&] { return fs::exists(started) && readText(started) == pinned; })) << "the detached start";
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  item.registerItem();
  std::string scrubbed = "env -u XDG_DATA_HOME -u https_proxy -u NO_PROXY gio launch '" +
                         SystemdLoginItem::autostartFile().string() + "'";
  EXPECT_EQ(std::system(scrubbed.c_str()), 0);
  EXPECT_TRUE(waitUntil([&] { return readText(started).size() >= 2 * pinned.size(); }));
  EXPECT_EQ(readText(started), pinned + pinned) << "a running agent is not started twice; the entry's start";

  item.unregisterItem();
  EXPECT_FALSE(fs::exists(SystemdLoginItem::autostartFile()));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  std::istringstream log(readText(home.root() / "home/standin.log"));
  std::map<std::string, int> notes;  // "started <pid>" / "stopped <pid>"
  for (std::string what, pid, arguments, session; log >> what >> pid >> arguments >> session;) {
    EXPECT_TRUE(what != "started" || notes[what] > 0 || session == pid) << "the detached start has a session of its own";
    ++notes[what];
  }
  EXPECT_EQ(notes, (std::map<std::string, int>{{"started", 2}, {"stopped", 2}})) << "unregistering stops and waits";
}

TEST(PowerSource, FollowsTheOnAcPowerRule) {
  using Supplies = std::map<std::string, std::map<std::string, std::string>>;
  const Supplies battery{{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"}}}};
  for (auto [supplies, mains] : std::vector<std::pair<Supplies, bool>>{
           {{}, true},  // no supplies at all, as on desktops
           {battery, false},
           {{{"AC", {{"type", "Mains"}, {"online", "0"}}}, *battery.begin()}, false},
           {{{"AC", {{"type", "Mains"}, {"online", "1"}}}, *battery.begin()}, true},
           {{{"BAT0", {{"type", "Battery"}, {"status", "Not charging"}}}}, true},
           {{{"mouse", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}},
             {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "0"}}}}, true},
           {{{"usb", {{"type", "USB"}, {"online", "2"}}}, *battery.begin()}, true}}) {
    TempDir root;
    for (auto& [name, attributes] : supplies) {
      fs::create_directories(root / name);
      for (auto& [key, value] : attributes) writeText(root / name / key, value + "\n");
    }
    EXPECT_EQ(SysfsPowerSource(root.path()).onPower(), mains) << supplies.size() << " " << supplies.begin()->first;
  }
}

struct FakeSource : PowerSource {
  bool mains = true;
  bool onPower() override { return mains; }
};
struct FakeInhibitor : SleepInhibitor {
  int acquired = 0, released = 0;
  bool grant = true;
  bool acquire() override { return ++acquired, grant; }
  void release() override { ++released; }
};

TEST(PowerPolicy, HoldsOneLockOnlyWhileReceivingIsUsefulAndRetries) {
  auto source = std::make_shared<FakeSource>();
  auto inhibitor = std::make_shared<FakeInhibitor>();
  auto utc = [](int hour) { return Date(sys_days(year(2024) / March / 1) + hours(hour)); };
  Preferences preferences;
  preferences.receiving = preferences.overnight = true;
  preferences.startHour = 22;
  preferences.endHour = 9;
  preferences.timeZone = "UTC";
  {
    PowerPolicy policy(source, inhibitor);
    inhibitor->grant = false;
    policy.update(preferences, true, utc(12));
    EXPECT_FALSE(policy.holding());
    inhibitor->grant = true;
    policy.update(preferences, true, utc(12));
    policy.update(preferences, true, utc(12));
    EXPECT_TRUE(policy.holding());
    EXPECT_EQ(inhibitor->acquired, 2) << "a refused lock is asked for again, a held one never";
    // (receiving, downloading, hour, mains) -> holding
    for (auto [receiving, downloading, hour, mains, holding] : std::vector<std::tuple<bool, bool, int, bool, bool>>{
             {false, true, 12, true, false}, {true, false, 23, true, true}, {true, false, 10, true, false},
             {true, true, 12, false, false}}) {
      preferences.receiving = receiving;
      source->mains = mains;
      preferences.allowBattery = !mains;  // never on battery, even when downloads may run on it
      policy.update(preferences, downloading, utc(hour));
      EXPECT_EQ(policy.holding(), holding) << receiving << downloading << hour << mains;
    }
    EXPECT_EQ(inhibitor->acquired, 3);
    EXPECT_EQ(inhibitor->released, 2);
    source->mains = true;
    policy.update(preferences, true, utc(12));
  }
  EXPECT_EQ(inhibitor->released, 3) << "released as the policy ends";
}

TEST(DesktopServices, NotificationsAndLingering) {
  TempDir dir;
  FakeBus bus(dir / "bus");
  std::vector<std::string> notified;
  bus.handle("Notify", [&](sd_bus_message* m) {
    const char *app, *icon, *summary, *body;
    std::uint32_t replaces = 9;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    notified = {app, std::to_string(replaces), summary, body};
    sd_bus_reply_method_return(m, "u", 7u);
  });
  DesktopNotifier(bus.address()).post("delivery-1", "Footage is ready", "Day 3 – “A” camera");
  EXPECT_EQ(notified, (std::vector<std::string>{"Trellisant", "0", "Footage is ready", "Day 3 – “A” camera"}));
  EXPECT_NO_THROW(DesktopNotifier("unix:path=" + (dir / "none").string()).post("id", "Footage is ready", "x"));

  // Lingering is read, and turned on without a password prompt; a refusal is reported.
  std::atomic<int> lingering{0}, refusals{1};
  bus.handle("GetUser", [](sd_bus_message* m) { sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/user/_1000"); });
  bus.handle("Get", [&](sd_bus_message* m) { sd_bus_reply_method_return(m, "v", "b", lingering.load()); });
  bus.handle("SetUserLinger", [&](sd_bus_message* m) {
    std::uint32_t uid = 0;
    int enable = 0, interactive = 1;
    sd_bus_message_read(m, "ubb", &uid, &enable, &interactive);
    if (refusals-- > 0) return (void)sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    lingering = enable && uid == ::getuid() && !interactive;
    sd_bus_reply_method_return(m, "");
  });
  Linger linger(bus.address());
  EXPECT_EQ(linger.enabled(), false);
  EXPECT_EQ(failureOf([&] { linger.enable(); }), "<other: Access denied>");
  linger.enable();
  EXPECT_EQ(linger.enabled(), true);
  EXPECT_EQ(Linger("unix:path=" + (dir / "nobody").string()).enabled(), std::nullopt);
}

}  // namespace
}  // namespace trellisant::testing
