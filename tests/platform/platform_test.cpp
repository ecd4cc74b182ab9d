// The platform parts: the login item over the user manager's D-Bus (against a bus of the tests'
// own) or its autostart fallback, and the power policy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstring>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/linger.h"
#include "platform/login_item.h"
#include "platform/power_policy.h"
#include "test_support.h"
#include "unique_fd.h"
#include "settings/paths.h"

namespace trellisant::testing {
namespace {

using namespace std::chrono;

// A D-Bus peer on a Unix socket that plays the bus daemon and the services, so that the
// product's real sd-bus code runs without a daemon. It notes every call with its arguments up
// to the first container; `refuse` denies EnableUnitFiles (a masked unit), Inhibit and
// SetUserLinger. As systemd's user manager it keeps the unit file's state and reports each
// job's end ("failed" with `jobsFail`), unless `stopsHang`: then a stop ends only with KillUnit.
// As logind its sleep lock is a pipe whose other end it watches; as the portal it hands out a
// request. Other calls get an empty answer.
class FakeBus {
 public:
  std::atomic<bool> enabled{false}, refuse{false}, jobsFail{false}, stopsHang{false};

  explicit FakeBus(fs::path socket) : socket_(std::move(socket)) {
    int lock[2];
    EXPECT_EQ(::pipe2(lock, O_CLOEXEC), 0);
    lock_[0].reset(lock[0]), lock_[1].reset(lock[1]);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_TRUE(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_.get(), 8) == 0) << socket_;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // "Member a|b|c" for each call since the last look, but for Hello, Ping, (Add/Remove)Match and Get*.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // Whether logind's lock was let go: every copy of the descriptor it handed out is closed.
  bool lockReleased() const {
    pollfd end{lock_[0].get(), POLLIN, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP);
  }

 private:
  static constexpr const char* kJob = "/org/freedesktop/systemd1/job/7";
  static std::string withArguments(sd_bus_message* m, std::string text) {
    for (char type = 0, separator = ' '; sd_bus_message_peek_type(m, &type, nullptr) > 0 && std::strchr("subi", type); separator = '|') {
      union { const char* s; std::uint32_t u; int b; } value{};
      sd_bus_message_read_basic(m, type, &value);
      text += separator + (type == 's' ? std::string(value.s) : std::to_string(type == 'b' ? value.b : value.u));
    }
    return sd_bus_message_rewind(m, true), text;
  }
  void answer(sd_bus_message* m, const std::string& member) {
    if (!(member == "Hello" || member == "Ping" || member.ends_with("Match") || member.starts_with("Get"))) {
      std::lock_guard lock(mutex_);
      calls_.push_back(withArguments(m, member));
    }
    if (refuse && (member == "Inhibit" || member == "SetUserLinger"))
      return (void)sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    if (member == "Inhibit" && sd_bus_message_has_signature(m, "sua{sv}"))
      return (void)sd_bus_reply_method_return(m, "o", "/org/freedesktop/portal/desktop/request/1_1/t");
    if (member == "Inhibit") {
      sd_bus_reply_method_return(m, "h", lock_[1].get());
      return lock_[1].reset();  // the lock lives in the copy the reply carried
    }
    if (member == "Hello") return (void)sd_bus_reply_method_return(m, "s", ":1.1");
    if (member == "GetUnitFileState") return (void)sd_bus_reply_method_return(m, "s", enabled ? "enabled" : "disabled");
    if (member == "EnableUnitFiles" && refuse)
      return (void)sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.UnitMasked", "Unit file trellisant-agent.service is masked.");
    if (member.ends_with("UnitFiles")) enabled = member == "EnableUnitFiles";
    if (member == "EnableUnitFiles") return (void)sd_bus_reply_method_return(m, "ba(sss)", 1, 0);
    if (member == "DisableUnitFiles") return (void)sd_bus_reply_method_return(m, "a(sss)", 0);
    if (!member.ends_with("Unit")) return (void)sd_bus_reply_method_return(m, "");
    const char *unit = "", *mode = "";
    sd_bus_message_read(m, "ss", &unit, &mode);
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
        sd_bus_negotiate_fds(bus, 1);
        sd_bus_add_filter(bus, nullptr, [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
          return sd_bus_message_is_method_call(m, nullptr, nullptr) && (static_cast<FakeBus*>(self)->answer(m, sd_bus_message_get_member(m)), 1);
        }, this);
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
  UniqueFd lock_[2];
  std::jthread thread_;  // last: ends before the rest goes
};

// The user manager drives the login item; logind's sleep lock lasts as long as its descriptor,
// the portal's as its request, and a refusal is no lock, never a failure; lingering is asked for
// without a password prompt.
TEST(PlatformServices, OverTheBus) {
  TempHome home;
  FakeBus manager(home.root() / "bus");
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, manager.address(), milliseconds(50));
  using Calls = std::vector<std::string>;
  auto callsOf = [&](const std::function<void()>& action) { return action(), manager.calls(); };
  const std::string unit = " trellisant-agent.service|replace";
  EXPECT_EQ(callsOf([&] { item.registerItem(); }), (Calls{"EnableUnitFiles", "Reload", "RestartUnit" + unit}));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_EQ(callsOf([&] { item.registerItem(); }), (Calls{"EnableUnitFiles", "Reload", "StartUnit" + unit})) << "an unchanged unit is not restarted";
  EXPECT_EQ(callsOf([&] { item.unregisterItem(); }), (Calls{"DisableUnitFiles", "Reload", "StopUnit" + unit}));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  manager.stopsHang = true;  // a stop that outlasts the wait is finished with SIGKILL
  EXPECT_EQ(callsOf([&] { item.unregisterItem(); }),
            (Calls{"DisableUnitFiles", "Reload", "StopUnit" + unit, "KillUnit trellisant-agent.service|all|9"}));

  const std::string logind = "Inhibit idle|Trellisant|Trellisant is ready for company footage|block", linger =
      "SetUserLinger " + std::to_string(::getuid()) + "|1|0";
  {
    LogindAndPortalInhibitor inhibitor({manager.address(), manager.address()});
    EXPECT_TRUE(inhibitor.acquire() && inhibitor.acquire());
    EXPECT_EQ(manager.calls(), (Calls{logind, "Inhibit |4"})) << "suspend, from the portal; a held lock is not asked for again";
    EXPECT_FALSE(manager.lockReleased());
    EXPECT_EQ(callsOf([&] { inhibitor.release(); }), Calls{"Close"});
    EXPECT_TRUE(waitUntil([&] { return manager.lockReleased(); }));
    manager.refuse = true;
    EXPECT_FALSE(inhibitor.acquire());
  }
  EXPECT_TRUE(failureOf([&] { Linger(manager.address()).enable(); })
                  .starts_with("<other: Access denied. An administrator can turn it on with: sudo loginctl enable-linger "));
  manager.refuse = false;
  Linger(manager.address()).enable();
  EXPECT_EQ(manager.calls(), (Calls{logind, "Inhibit |4", linger, linger}));

  // Failures are reported, never taken for success.
  manager.refuse = true;
  EXPECT_EQ(failureOf([&] { item.registerItem(); }), "<other: Unit file trellisant-agent.service is masked.>");
  manager.refuse = false, manager.jobsFail = true;
  EXPECT_EQ(failureOf([&] { item.registerItem(); }), "<other: Job for trellisant-agent.service failed: failed.>");
  SystemdLoginItem missing(home.root() / "nowhere/trellisant-agent", manager.address());
  EXPECT_EQ(missing.status(), LoginItemStatus::notFound);
  EXPECT_NE(failureOf([&] { missing.registerItem(); }).find("nowhere/trellisant-agent"), std::string::npos);
}

// The agent runs from the enabling session's data folder and proxies, however it is started:
// by the user manager, detached, or by a desktop from the autostart entry in a session that has
// neither. A proxy's password stays in a file only the user can read.
TEST(SystemdLoginItem, PinsTheEnablersSupportFolderAndProxiesAndFallsBackToAutostart) {
  TempHome home;  // restores XDG_DATA_HOME; the proxies set here stay for this process only
  const std::string data = home.root().string() + "/data 100% \"$HOME\" \\ `x`\tend";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("https_proxy", "http://u:secret'%40@proxy.test:3128", 1);
  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) ::unsetenv(name);
  auto secretsArePrivate = [&](int holding = 0, int private_ = 0) {  // one file holds the password: 0600 in 0700
    for (const auto& file : fs::recursive_directory_iterator(home.root() / "home/.config"))
      if (file.is_regular_file() && readText(file.path()).find("secret") != std::string::npos && ++holding)
        private_ += fs::status(file).permissions() == (fs::perms::owner_read | fs::perms::owner_write) &&
                    fs::status(file.path().parent_path()).permissions() == fs::perms::owner_all;
    return holding == 1 && private_ == 1;
  };
  FakeBus manager(home.root() / "bus");
  auto agent = home.root() / "Trellisant apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem(agent, manager.address()).registerItem();
  EXPECT_NE(readText(Paths::userUnitFile()).find("Environment=\"XDG_DATA_HOME=" + home.root().string() + R"(/data 100%% \"$HOME\" \\ `x`\x09end")" "\n"
      "EnvironmentFile=-" + Paths::agentEnvironmentFile().string() + "\nExecStart=\"" + agent.string() + "\"\n"), std::string::npos);
  auto unpinned = [](const fs::path& unit) {  // without the pinned settings and the program's path
    std::string text, line;
    for (std::istringstream lines(readText(unit)); std::getline(lines, line);)
      if (!line.starts_with("Environment")) text += (line.starts_with("ExecStart=") ? "ExecStart=" : line) + "\n";
    return text;
  };
  EXPECT_EQ(unpinned(TRELLISANT_PACKAGED_UNIT), unpinned(Paths::userUnitFile())) << "the packaged unit";
  EXPECT_EQ(readText(Paths::agentEnvironmentFile()), "https_proxy='http://u:secret'\\''%40@proxy.test:3128'\nNO_PROXY='localhost,127.0.0.1'\n");
  EXPECT_TRUE(secretsArePrivate());

  // Without a user manager: the autostart entry, and a detached start.
  ::setenv("https_proxy", "http://u:secret'2@other.test:8080", 1);
  SystemdLoginItem item(agent, "unix:path=" + (home.root() / "no-bus").string());
  item.registerItem();
  EXPECT_TRUE(secretsArePrivate());
  EXPECT_NE(readText(Paths::autostartFile()).find("Exec=env \"XDG_DATA_HOME=" + home.root().string() +
                                                             R"(/data 100%% \\"\\$HOME\\" \\\\ \\`x\\`\tend" sh -c )"), std::string::npos);
  auto started = home.root() / "home" / "standin.env";
  std::string pinned = "XDG_DATA_HOME=" + data + "\nhttps_proxy=http://u:secret'2@other.test:8080\nNO_PROXY=localhost,127.0.0.1\n--\n";
  EXPECT_TRUE(waitUntil([&] { return fs::exists(started) && readText(started) == pinned; })) << "the detached start";
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  item.registerItem();
  EXPECT_EQ(std::system(("env -u XDG_DATA_HOME -u https_proxy -u NO_PROXY gio launch '" + Paths::autostartFile().string() + "'").c_str()), 0);
  EXPECT_TRUE(waitUntil([&] { return readText(started) == pinned + pinned; })) << "a running agent is not started twice; the entry's start";

  item.unregisterItem();
  EXPECT_FALSE(fs::exists(Paths::autostartFile()) || fs::exists(Paths::agentEnvironmentFile()));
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
  preferences.timeZone = "UTC";
  {
    PowerPolicy policy(power, power);
    // (receiving, downloading, hour, mains, granted) -> holding
    for (auto [receiving, downloading, hour, mains, grant, holding] : std::vector<std::tuple<bool, bool, int, bool, bool, bool>>{
             {true, true, 12, true, false, false}, {true, true, 12, true, true, true}, {true, true, 12, true, true, true},
             {false, true, 12, true, true, false}, {true, false, 23, true, true, true}, {true, false, 10, true, true, false},
             {true, true, 12, false, true, false}, {true, true, 12, true, true, true}}) {
      preferences.receiving = receiving;
      power->mains = mains, power->grant = grant;
      preferences.allowBattery = !mains;  // never on battery, even when downloads may run on it
      policy.update(preferences, downloading, utc(hour));
      EXPECT_EQ(policy.holding(), holding) << receiving << downloading << hour << mains << grant;
    }
    EXPECT_EQ(power->acquired, 4) << "a refused lock is asked for again, a held one never";
    EXPECT_EQ(power->released, 2);
  }
  EXPECT_EQ(power->released, 3) << "released as the policy ends";
}

}  // namespace
}  // namespace trellisant::testing
