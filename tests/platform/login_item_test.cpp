#include "platform/login_item.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "error.h"
#include "fake_bus.h"
#include "test_support.h"

namespace trellisant {
namespace {

using testing::readText;
using testing::TempDir;
using testing::TempHome;
using testing::writeText;
namespace fs = std::filesystem;

constexpr const char* kUnit = "trellisant-agent.service";

// Plays systemd's user manager on a bus of the test's own: keeps the unit file's state,
// answers every call of the login item, notes each ("Member unit mode"), and reports each
// job's end ("failed" with `jobsFail`), unless `stopsHang`: then a stop ends only with KillUnit.
class FakeUserManager {
 public:
  explicit FakeUserManager(const fs::path& socket) : bus_(socket) {
    bus_.handle("AddMatch", [](sd_bus_message* m) { sd_bus_reply_method_return(m, ""); });
    bus_.handle("Ping", [](sd_bus_message* m) { sd_bus_reply_method_return(m, ""); });
    bus_.handle("Reload", [this](sd_bus_message* m) { reply(m, "Reload"); });
    bus_.handle("GetUnitFileState", [this](sd_bus_message* m) {
      std::lock_guard lock(mutex_);
      sd_bus_reply_method_return(m, "s", state_.c_str());
    });
    for (const char* member : {"EnableUnitFiles", "DisableUnitFiles"}) {
      bus_.handle(member, [this, member](sd_bus_message* m) {
        char** files = nullptr;
        sd_bus_message_read_strv(m, &files);
        std::string file = files && files[0] ? files[0] : "";
        for (char** f = files; f && *f; ++f) std::free(*f);
        std::free(files);
        bool enable = std::string(member) == "EnableUnitFiles";
        if (enable && refuseEnable) {
          sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.UnitMasked", "Unit file %s is masked.", kUnit);
          return;
        }
        state(enable ? "enabled" : "disabled");
        if (enable) reply(m, std::string(member) + " " + file, "ba(sss)", 1, 0);
        else reply(m, std::string(member) + " " + file, "a(sss)", 0);
      });
    }
    for (const char* member : {"StartUnit", "RestartUnit", "StopUnit"}) {
      bus_.handle(member, [this, member](sd_bus_message* m) {
        const char *unit = "", *mode = "";
        sd_bus_message_read(m, "ss", &unit, &mode);
        reply(m, std::string(member) + " " + unit + " " + mode, "o", kJob);
        if (!(stopsHang && std::string(member) == "StopUnit")) endJob(m, jobsFail ? "failed" : "done");
      });
    }
    bus_.handle("KillUnit", [this](sd_bus_message* m) {
      const char *unit = "", *whom = "";
      std::int32_t signal = 0;
      sd_bus_message_read(m, "ssi", &unit, &whom, &signal);
      reply(m, "KillUnit " + std::string(unit) + " " + whom + " " + std::to_string(signal));
      endJob(m, "done");
    });
  }
  std::string address() const { return bus_.address(); }
  void state(const std::string& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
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
  static void endJob(sd_bus_message* m, const std::string& result) {
    sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1",
                       "org.freedesktop.systemd1.Manager", "JobRemoved", "uoss", 7u, kJob, kUnit,
                       result.c_str());
  }

  testing::FakeBus bus_;
  std::mutex mutex_;
  std::string state_ = "disabled";
  std::vector<std::string> calls_;
};

TEST(SystemdLoginItem, DrivesTheUserManagerOverTheBus) {
  TempHome home;
  FakeUserManager manager(home.root() / "bus");
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, manager.address());

  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  auto unit = home.root() / "home/.config/systemd/user/trellisant-agent.service";
  EXPECT_EQ(SystemdLoginItem::unitFile(), unit);
  auto text = readText(unit);
  EXPECT_NE(text.find("ExecStart=\"" TRELLISANT_STANDIN_AGENT "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"EnableUnitFiles trellisant-agent.service", "Reload",
                                                       "RestartUnit trellisant-agent.service replace"}));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_NE(item.describe().find("Starts at login through the systemd user unit"), std::string::npos);

  item.registerItem();
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"EnableUnitFiles trellisant-agent.service", "Reload",
                                                       "StartUnit trellisant-agent.service replace"}))
      << "an unchanged unit is started, not restarted";

  item.unregisterItem();
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"DisableUnitFiles trellisant-agent.service", "Reload",
                                                       "StopUnit trellisant-agent.service replace"}));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

  // A stop that outlasts the wait is finished with SIGKILL, as the autostart path does.
  manager.stopsHang = true;
  SystemdLoginItem impatient(TRELLISANT_STANDIN_AGENT, manager.address(), std::chrono::milliseconds(50));
  impatient.unregisterItem();
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"DisableUnitFiles trellisant-agent.service", "Reload",
                                                       "StopUnit trellisant-agent.service replace",
                                                       "KillUnit trellisant-agent.service all 9"}));
}

TEST(SystemdLoginItem, ReportsFailuresAndAMissingAgent) {
  TempHome home;
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  FakeUserManager manager(home.root() / "bus");

  SystemdLoginItem missing(config / "nowhere/trellisant-agent", manager.address());
  EXPECT_EQ(missing.status(), LoginItemStatus::notFound);
  try {
    missing.registerItem();
    FAIL() << "registered a missing agent";
  } catch (const PlatformError& error) {
    EXPECT_NE(std::string(error.what()).find("nowhere/trellisant-agent"), std::string::npos);
  }

  manager.refuseEnable = true;
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, manager.address());
  try {
    item.registerItem();
    FAIL() << "a refused enable was reported as success";
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "Unit file trellisant-agent.service is masked.");
  }
  EXPECT_TRUE(fs::exists(config / "systemd/user/trellisant-agent.service"))
      << "XDG_CONFIG_HOME is honoured";
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

  manager.refuseEnable = false;
  manager.jobsFail = true;
  try {
    item.registerItem();
    FAIL() << "a failed start was reported as success";
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "Job for trellisant-agent.service failed: failed.");
  }
}

struct Log {
  std::vector<std::string> started, stopped;
};

Log readLog(const fs::path& home) {
  Log log;
  std::istringstream in(readText(home / "standin.log"));
  std::string what, pid, arguments, session;
  while (in >> what >> pid >> arguments >> session) {
    (what == "started" ? log.started : log.stopped).push_back(pid);
    EXPECT_EQ(arguments, "0");
    if (what == "started") {
      EXPECT_EQ(session, pid) << "runs in its own session";
    }
  }
  return log;
}

template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 250; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SystemdLoginItem, FallsBackToAutostartAndADetachedAgent) {
  TempHome home;
  auto userHome = home.root() / "home";
  testing::FakeBus sessionBus(home.root() / "bus");  // no user manager answers on it
  auto agent = home.root() / "Trellisant apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem item(agent, sessionBus.address());

  item.registerItem();
  auto entry = readText(userHome / ".config/autostart/trellisant-agent.desktop");
  EXPECT_EQ(entry.find("Exec=env \"XDG_DATA_HOME="), entry.find("Exec=")) << entry;
  EXPECT_NE(entry.find(" \"" + agent.string() + "\"\n"), std::string::npos) << entry;
  ASSERT_TRUE(eventually([&] { return readLog(userHome).started.size() == 1; }));
  auto pid = std::stoi(readLog(userHome).started.front());
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_NE(item.describe().find("It is running (process " + std::to_string(pid) + ")"),
            std::string::npos);

  item.registerItem();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readLog(userHome).started.size(), 1u) << "a running agent is not started twice";

  item.unregisterItem();
  EXPECT_FALSE(fs::exists(userHome / ".config/autostart/trellisant-agent.desktop"));
  auto log = readLog(userHome);
  EXPECT_EQ(log.stopped, log.started) << "unregistering stopped the agent and waited for it";
  std::error_code gone;
  (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
  EXPECT_TRUE(gone) << "the agent process has ended";
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  for (auto& started : log.started) ::kill(std::stoi(started), SIGKILL);  // in case of failure
}

// Sets or unsets environment variables until it goes away.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) set(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SystemdLoginItem, PinsTheEnablersSupportFolderAndProxies) {
  TempHome home;
  ScopedEnvironment environment;
  // Another data folder than the default, with what each file format must escape.
  const std::string data = home.root().string() + "/data 100% \"$HOME\" \\ `x`\tend";
  environment.set("XDG_DATA_HOME", data);
  environment.set("https_proxy", "http://user:p%40ss@proxy.test:3128");
  environment.set("NO_PROXY", "localhost,127.0.0.1");
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    environment.set(name, std::nullopt);
  FakeUserManager manager(home.root() / "bus");
  auto agent = home.root() / "apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem item(agent, manager.address());

  item.registerItem();
  auto unit = readText(SystemdLoginItem::unitFile());
  EXPECT_NE(unit.find("[Service]\n"
                      "Environment=\"XDG_DATA_HOME=" + home.root().string() +
                      R"(/data 100%% \"$HOME\" \\ `x`\x09end")" "\n"
                      R"(Environment="https_proxy=http://user:p%%40ss@proxy.test:3128")" "\n"
                      R"(Environment="NO_PROXY=localhost,127.0.0.1")" "\n"
                      "ExecStart="),
            std::string::npos)
      << unit;

  // Enabled again from a session with another proxy: the running agent starts anew with it.
  environment.set("https_proxy", "http://other.test:8080");
  manager.calls();
  item.registerItem();
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"EnableUnitFiles trellisant-agent.service", "Reload",
                                                       "RestartUnit trellisant-agent.service replace"}));
  EXPECT_NE(readText(SystemdLoginItem::unitFile()).find(R"(Environment="https_proxy=http://other.test:8080")"),
            std::string::npos);

  // Without a user manager, the autostart entry; a desktop starts it (GLib's own launcher here)
  // in a session that has neither the folder nor the proxies.
  SystemdLoginItem withoutManager(agent, "unix:path=" + (home.root() / "no-bus").string());
  withoutManager.registerItem();
  auto entry = readText(SystemdLoginItem::autostartFile());
  EXPECT_NE(entry.find("Exec=env \"XDG_DATA_HOME=" + home.root().string() +
                       R"(/data 100%% \\"\\$HOME\\" \\\\ \\`x\\`\tend" )"
                       R"("https_proxy=http://other.test:8080" "NO_PROXY=localhost,127.0.0.1" ")" +
                       agent.string() + "\"\n"),
            std::string::npos)
      << entry;
  auto started = home.root() / "home" / "standin.env";
  std::string pinned = "XDG_DATA_HOME=" + data + "\nhttps_proxy=http://other.test:8080\n"
                       "NO_PROXY=localhost,127.0.0.1\n--\n";
  EXPECT_TRUE(eventually([&] { return readText(started) == pinned; })) << "the detached start";
  std::string scrubbed = "env -u XDG_DATA_HOME -u https_proxy -u NO_PROXY gio launch '" +
                         SystemdLoginItem::autostartFile().string() + "'";
  EXPECT_EQ(std::system(scrubbed.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return readText(started).size() >= 2 * pinned.size(); }));
  EXPECT_EQ(readText(started), pinned + pinned) << "the entry's start";
  withoutManager.unregisterItem();  // stops both
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  EXPECT_THROW(spawnDetached({"/nonexistent/trellisant-agent"}), PlatformError);
  EXPECT_THROW(spawnDetached({"trellisant-no-such-program"}), PlatformError);
}

}  // namespace
}  // namespace trellisant
