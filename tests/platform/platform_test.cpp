// The platform parts: the login item over the user manager's D-Bus (against a bus of the tests'
// own) or its autostart fallback, and the power policy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstring>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/login_item.h"
#include "platform/power_policy.h"
#include "test_support.h"
#include "unique_fd.h"

namespace trellisant::testing {
namespace {

using namespace std::chrono;

// systemd's user manager on a Unix socket, playing the bus daemon too, so that the product's
// real sd-bus code runs without a daemon. It keeps the unit file's state, notes the member of
// every call and reports each job's end ("failed" with `jobsFail`), unless `stopsHang`: then a
// stop ends only with KillUnit. Other calls get an empty answer.
class FakeUserManager {
 public:
  std::atomic<bool> enabled{false}, refuseEnable{false}, jobsFail{false}, stopsHang{false};
  std::atomic<int> killSignal{0};

  explicit FakeUserManager(fs::path socket) : socket_(std::move(socket)) {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_TRUE(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_.get(), 8) == 0) << socket_;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // The members called since the last look, but for Hello, Ping, (Add/Remove)Match and Get*.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    std::erase_if(calls_, [](auto& c) { return c == "Hello" || c == "Ping" || c.ends_with("Match") || c.starts_with("Get"); });
    return std::exchange(calls_, {});
  }

 private:
  static constexpr const char* kJob = "/org/freedesktop/systemd1/job/7";
  static int dispatch(sd_bus_message* m, void* self, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    static_cast<FakeUserManager*>(self)->answer(m, sd_bus_message_get_member(m));
    return 1;
  }
  void answer(sd_bus_message* m, const std::string& member) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(member);
    }
    if (member == "Hello") return (void)sd_bus_reply_method_return(m, "s", ":1.1");
    if (member == "GetUnitFileState") return (void)sd_bus_reply_method_return(m, "s", enabled ? "enabled" : "disabled");
    if (member == "EnableUnitFiles" && refuseEnable)
      return (void)sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.UnitMasked", "Unit file trellisant-agent.service is masked.");
    if (member.ends_with("UnitFiles")) enabled = member == "EnableUnitFiles";
    if (member == "EnableUnitFiles") return (void)sd_bus_reply_method_return(m, "ba(sss)", 1, 0);
    if (member == "DisableUnitFiles") return (void)sd_bus_reply_method_return(m, "a(sss)", 0);
    if (!member.ends_with("Unit")) return (void)sd_bus_reply_method_return(m, "");
    const char *unit = "", *mode = "";
    std::int32_t signal = 0;
    sd_bus_message_read(m, member == "KillUnit" ? "ssi" : "ss", &unit, &mode, &signal);
    killSignal = signal;
    sd_bus_reply_method_return(m, member == "KillUnit" ? "" : "o", kJob);
    if (!(stopsHang && member == "StopUnit"))
      sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                         "JobRemoved", "uoss", 7u, kJob, unit, jobsFail ? "failed" : "done");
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
        sd_bus_add_filter(bus, nullptr, &FakeUserManager::dispatch, this);
        sd_bus_start(bus) >= 0 ? buses.push_back(bus) : (void)sd_bus_unref(bus);
      }
      std::erase_if(buses, [](sd_bus* bus) {
        int r = 1;
        while (r > 0) r = sd_bus_process(bus, nullptr);
        return r < 0 && !sd_bus_flush_close_unref(bus);
      });
    }
    for (sd_bus* bus : buses) sd_bus_flush_close_unref(bus);
  }

  fs::path socket_;
  UniqueFd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::jthread thread_;  // last: ends before the rest goes
};

TEST(SystemdLoginItem, DrivesTheUserManagerOverTheBus) {
  TempHome home;
  FakeUserManager manager(home.root() / "bus");
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, manager.address(), milliseconds(50));
  using Calls = std::vector<std::string>;
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(manager.calls(), (Calls{"EnableUnitFiles", "Reload", "RestartUnit"}));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  auto unit = readText(home.root() / "home/.config/systemd/user/trellisant-agent.service");
  EXPECT_NE(unit.find("ExecStart=\"" TRELLISANT_STANDIN_AGENT "\"\n"), std::string::npos) << unit;
  item.registerItem();
  EXPECT_EQ(manager.calls(), (Calls{"EnableUnitFiles", "Reload", "StartUnit"})) << "an unchanged unit is not restarted";
  item.unregisterItem();
  EXPECT_EQ(manager.calls(), (Calls{"DisableUnitFiles", "Reload", "StopUnit"}));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  manager.stopsHang = true;  // a stop that outlasts the wait is finished with SIGKILL
  item.unregisterItem();
  EXPECT_EQ(manager.calls(), (Calls{"DisableUnitFiles", "Reload", "StopUnit", "KillUnit"}));
  EXPECT_EQ(manager.killSignal, SIGKILL);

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

// The agent runs from the enabling session's data folder and proxies, however it is started:
// by the user manager, detached, or by a desktop from the autostart entry in a session that has
// neither.
TEST(SystemdLoginItem, PinsTheEnablersSupportFolderAndProxiesAndFallsBackToAutostart) {
  TempHome home;  // restores XDG_DATA_HOME; the proxies set here stay for this process only
  const std::string data = home.root().string() + "/data 100% \"$HOME\" \\ `x`\tend";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("https_proxy", "http://user:p%40ss@proxy.test:3128", 1);
  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) ::unsetenv(name);
  FakeUserManager manager(home.root() / "bus");
  auto agent = home.root() / "Trellisant apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem(agent, manager.address()).registerItem();
  auto unit = readText(SystemdLoginItem::unitFile());
  EXPECT_NE(unit.find("Environment=\"XDG_DATA_HOME=" + home.root().string() +
                      R"(/data 100%% \"$HOME\" \\ `x`\x09end")" "\n"
                      R"(Environment="https_proxy=http://user:p%%40ss@proxy.test:3128")" "\n"
                      R"(Environment="NO_PROXY=localhost,127.0.0.1")" "\n"), std::string::npos) << unit;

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
  std::string scrubbed = "env -u XDG_DATA_HOME -u https_proxy -u NO_PROXY gio launch '" + SystemdLoginItem::autostartFile().string() + "'";
  EXPECT_EQ(std::system(scrubbed.c_str()), 0);
  EXPECT_TRUE(waitUntil([&] { return readText(started).size() >= 2 * pinned.size(); }));
  EXPECT_EQ(readText(started), pinned + pinned) << "a running agent is not started twice; the entry's start";

  item.unregisterItem();
  EXPECT_FALSE(fs::exists(SystemdLoginItem::autostartFile()));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  std::istringstream log(readText(home.root() / "home/standin.log"));
  std::map<std::string, int> notes;  // "started <pid>" / "stopped <pid>"
  for (std::string what, pid, arguments, session; log >> what >> pid >> arguments >> session;)
    EXPECT_TRUE(notes[what]++ > 0 || what != "started" || session == pid) << "the detached start has a session of its own";
  EXPECT_EQ(notes, (std::map<std::string, int>{{"started", 2}, {"stopped", 2}})) << "unregistering stops and waits";
}

TEST(PowerSource, FollowsTheOnAcPowerRule) {
  // Each case: the attribute files of /sys/class/power_supply ("supply/attribute=value;").
  const std::string battery = "BAT0/type=Battery;BAT0/status=Discharging;BAT0/present=1;";
  for (auto [files, mains] : std::vector<std::pair<std::string, bool>>{
           {"", true},  // no supplies at all, as on desktops
           {battery, false}, {battery + "AC/type=Mains;AC/online=0;", false}, {battery + "AC/type=Mains;AC/online=1;", true},
           {"BAT0/type=Battery;BAT0/status=Not charging;", true},
           {"mouse/type=Battery;mouse/status=Discharging;mouse/scope=Device;BAT1/type=Battery;BAT1/status=Discharging;BAT1/present=0;", true},
           {battery + "usb/type=USB;usb/online=2;", true}}) {
    TempDir root;
    std::istringstream list(files);
    for (std::string file; std::getline(list, file, ';');) {
      fs::create_directories((root / file.substr(0, file.find('='))).parent_path());
      writeText(root / file.substr(0, file.find('=')), file.substr(file.find('=') + 1) + "\n");
    }
    EXPECT_EQ(SysfsPowerSource(root.path()).onPower(), mains) << files;
  }
}

TEST(PowerPolicy, HoldsOneLockOnlyWhileReceivingIsUsefulAndRetries) {
  auto power = std::make_shared<FakePower>();
  auto utc = [](int hour) { return Date(sys_days(year(2024) / March / 1) + hours(hour)); };
  Preferences preferences;  // overnight from 22 to 9 by default
  preferences.receiving = true;
  preferences.timeZone = "UTC";
  {
    PowerPolicy policy(power, power);
    power->grant = false;
    policy.update(preferences, true, utc(12));
    EXPECT_FALSE(policy.holding());
    power->grant = true;
    policy.update(preferences, true, utc(12));
    policy.update(preferences, true, utc(12));
    EXPECT_TRUE(policy.holding());
    EXPECT_EQ(power->acquired, 2) << "a refused lock is asked for again, a held one never";
    // (receiving, downloading, hour, mains) -> holding
    for (auto [receiving, downloading, hour, mains, holding] : std::vector<std::tuple<bool, bool, int, bool, bool>>{
             {false, true, 12, true, false}, {true, false, 23, true, true}, {true, false, 10, true, false},
             {true, true, 12, false, false}}) {
      preferences.receiving = receiving;
      power->mains = mains;
      preferences.allowBattery = !mains;  // never on battery, even when downloads may run on it
      policy.update(preferences, downloading, utc(hour));
      EXPECT_EQ(policy.holding(), holding) << receiving << downloading << hour << mains;
    }
    EXPECT_EQ(power->acquired, 3);
    EXPECT_EQ(power->released, 2);
    power->mains = true;
    policy.update(preferences, true, utc(12));
  }
  EXPECT_EQ(power->released, 3) << "released as the policy ends";
}

}  // namespace
}  // namespace trellisant::testing
