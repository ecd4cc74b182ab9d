// The platform parts against buses of the tests' own: the login item over the user manager's
// D-Bus (or its autostart fallback), the power policy, desktop notifications and lingering.
#include <gtest/gtest.h>
#include <poll.h>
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

// A D-Bus peer on a Unix socket: it plays the bus daemon (answers Hello) and the service under
// test, so that the product's real sd-bus code runs without a daemon. Handlers run on the
// fake's own thread and must reply; other calls get UnknownMethod.
class FakeBus {
 public:
  using Handler = std::function<void(sd_bus_message* call)>;
  explicit FakeBus(fs::path socket) : socket_(std::move(socket)) {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      throw std::runtime_error("fake bus: cannot listen on " + socket_.string());
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  void handle(const std::string& member, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[member] = std::move(handler);
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  static int dispatch(sd_bus_message* message, void* self, sd_bus_error*) {
    std::string member = sd_bus_message_get_member(message) ? sd_bus_message_get_member(message) : "";
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    if (member == "Hello") return sd_bus_reply_method_return(message, "s", ":1.1"), 1;
    Handler handler;
    {
      std::lock_guard lock(static_cast<FakeBus*>(self)->mutex_);
      handler = static_cast<FakeBus*>(self)->handlers_[member];
    }
    if (handler) handler(message);
    else sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_METHOD, "No method %s", member.c_str());
    return 1;
  }
  void serve(std::stop_token stop) {
    std::vector<sd_bus*> buses;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (sd_bus* bus : buses) fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
      ::poll(fds.data(), fds.size(), 20);
      if (int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); client >= 0) {
        sd_bus* bus = nullptr;
        sd_id128_t id;
        sd_id128_randomize(&id);
        sd_bus_new(&bus);
        sd_bus_set_fd(bus, client, client);
        sd_bus_set_server(bus, 1, id);
        sd_bus_negotiate_fds(bus, 1);
        sd_bus_add_filter(bus, nullptr, &FakeBus::dispatch, this);
        if (sd_bus_start(bus) >= 0) buses.push_back(bus);
        else sd_bus_unref(bus);
      }
      std::erase_if(buses, [](sd_bus* bus) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) sd_bus_flush_close_unref(bus);
        return r < 0;
      });
    }
    for (sd_bus* bus : buses) sd_bus_flush_close_unref(bus);
  }

  fs::path socket_;
  UniqueFd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::jthread thread_;
};

// systemd's user manager: keeps the unit file's state, notes each call ("Member unit mode")
// and reports each job's end ("failed" with `jobsFail`), unless `stopsHang`: then a stop ends
// only with KillUnit.
class FakeUserManager {
 public:
  explicit FakeUserManager(const fs::path& socket) : bus_(socket) {
    for (const char* member : {"AddMatch", "Ping"})
      bus_.handle(member, [](sd_bus_message* m) { sd_bus_reply_method_return(m, ""); });
    bus_.handle("Reload", [this](sd_bus_message* m) { reply(m, "Reload"); });
    bus_.handle("GetUnitFileState", [this](sd_bus_message* m) {
      std::lock_guard lock(mutex_);
      sd_bus_reply_method_return(m, "s", enabled_ ? "enabled" : "disabled");
    });
    for (std::string member : {"EnableUnitFiles", "DisableUnitFiles"}) {
      bus_.handle(member, [this, member](sd_bus_message* m) {
        char** files = nullptr;
        sd_bus_message_read_strv(m, &files);
        std::string file = files[0];
        for (char** f = files; *f; ++f) std::free(*f);
        std::free(files);
        bool enable = member == "EnableUnitFiles";
        if (enable && refuseEnable) {
          sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.UnitMasked", "Unit file %s is masked.", file.c_str());
          return;
        }
        {
          std::lock_guard lock(mutex_);
          enabled_ = enable;
        }
        enable ? reply(m, member + " " + file, "ba(sss)", 1, 0) : reply(m, member + " " + file, "a(sss)", 0);
      });
    }
    for (std::string member : {"StartUnit", "RestartUnit", "StopUnit", "KillUnit"}) {
      bus_.handle(member, [this, member](sd_bus_message* m) {
        const char *unit = "", *mode = "";
        std::int32_t signal = 0;
        sd_bus_message_read(m, member == "KillUnit" ? "ssi" : "ss", &unit, &mode, &signal);
        std::string call = member + " " + unit + " " + mode + (signal ? " " + std::to_string(signal) : "");
        member == "KillUnit" ? reply(m, call) : reply(m, call, "o", kJob);
        if (!(stopsHang && member == "StopUnit"))
          sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             "JobRemoved", "uoss", 7u, kJob, unit, jobsFail ? "failed" : "done");
      });
    }
  }
  std::string address() const { return bus_.address(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::atomic<bool> refuseEnable{false}, jobsFail{false}, stopsHang{false};

 private:
  static constexpr const char* kJob = "/org/freedesktop/systemd1/job/7";
  template <typename... Values>
  void reply(sd_bus_message* m, const std::string& call, const char* types = "", Values... values) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    sd_bus_reply_method_return(m, types, values...);
  }
  std::mutex mutex_;
  bool enabled_ = false;
  std::vector<std::string> calls_;
  FakeBus bus_;  // last: its thread ends before the rest goes
};

std::vector<std::string> jobs(const std::string& files, const std::string& job) {
  return {files + " trellisant-agent.service", "Reload", job + " trellisant-agent.service replace"};
}

TEST(SystemdLoginItem, DrivesTheUserManagerOverTheBus) {
  TempHome home;
  FakeUserManager manager(home.root() / "bus");
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, manager.address(), milliseconds(50));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(manager.calls(), jobs("EnableUnitFiles", "RestartUnit"));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  auto unit = readText(home.root() / "home/.config/systemd/user/trellisant-agent.service");
  EXPECT_NE(unit.find("ExecStart=\"" TRELLISANT_STANDIN_AGENT "\"\n"), std::string::npos) << unit;
  item.registerItem();
  EXPECT_EQ(manager.calls(), jobs("EnableUnitFiles", "StartUnit")) << "an unchanged unit is not restarted";
  item.unregisterItem();
  EXPECT_EQ(manager.calls(), jobs("DisableUnitFiles", "StopUnit"));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  // A stop that outlasts the wait is finished with SIGKILL.
  manager.stopsHang = true;
  item.unregisterItem();
  auto killed = jobs("DisableUnitFiles", "StopUnit");
  killed.push_back("KillUnit trellisant-agent.service all 9");
  EXPECT_EQ(manager.calls(), killed);

  // Failures are reported, never taken for success.
  manager.refuseEnable = true;
  EXPECT_EQ(failureOf([&] { item.registerItem(); }), "<other: Unit file trellisant-agent.service is masked.>");
  manager.refuseEnable = false;
  manager.jobsFail = true;
  EXPECT_EQ(failureOf([&] { item.registerItem(); }), "<other: Job for trellisant-agent.service failed: failed.>");
  SystemdLoginItem missing(home.root() / "nowhere/trellisant-agent", manager.address());
  EXPECT_EQ(missing.status(), LoginItemStatus::notFound);
  EXPECT_NE(failureOf([&] { missing.registerItem(); }).find("nowhere/trellisant-agent"), std::string::npos);
}

// Sets environment variables until it goes away.
struct ScopedEnvironment {
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    if (!saved.count(name)) saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved) set(name, value);
  }
};

// The agent runs from the enabling session's data folder and proxies, however it is started:
// by the user manager, detached, or by a desktop from the autostart entry in a session that has
// neither.
TEST(SystemdLoginItem, PinsTheEnablersSupportFolderAndProxiesAndFallsBackToAutostart) {
  TempHome home;
  ScopedEnvironment environment;
  const std::string data = home.root().string() + "/data 100% \"$HOME\" \\ `x`\tend";
  environment.set("XDG_DATA_HOME", data);
  environment.set("https_proxy", "http://user:p%40ss@proxy.test:3128");
  environment.set("NO_PROXY", "localhost,127.0.0.1");
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    environment.set(name, std::nullopt);
  FakeUserManager manager(home.root() / "bus");
  auto agent = home.root() / "Trellisant apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem(agent, manager.address()).registerItem();
  auto unit = readText(SystemdLoginItem::unitFile());
  EXPECT_NE(unit.find("Environment=\"XDG_DATA_HOME=" + home.root().string() +
                      R"(/data 100%% \"$HOME\" \\ `x`\x09end")" "\n"
                      R"(Environment="https_proxy=http://user:p%%40ss@proxy.test:3128")" "\n"
                      R"(Environment="NO_PROXY=localhost,127.0.0.1")" "\n"),
            std::string::npos) << unit;

  // Without a user manager: the autostart entry, and a detached start.
  environment.set("https_proxy", "http://other.test:8080");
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

  bool lingering = false;
  bus.handle("GetUser", [](sd_bus_message* m) {
    sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/user/_1000");
  });
  bus.handle("Get", [&](sd_bus_message* m) { sd_bus_reply_method_return(m, "v", "b", lingering ? 1 : 0); });
  int refusals = 1;
  bus.handle("SetUserLinger", [&](sd_bus_message* m) {
    std::uint32_t uid = 0;
    int enable = 0, interactive = 1;
    sd_bus_message_read(m, "ubb", &uid, &enable, &interactive);
    if (refusals-- > 0) return (void)sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(interactive, 0) << "never a password prompt";
    lingering = enable != 0;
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
