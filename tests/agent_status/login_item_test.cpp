#include "agent_status/login_item.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "error.h"
#include "test_support.h"

namespace trellisant {
namespace {

using testing::readText;
using testing::TempDir;
using testing::TempHome;
using testing::writeText;
namespace fs = std::filesystem;

// A systemctl that records its arguments and answers from files: "manager" present means a
// user manager answers; "state" holds what is-enabled prints; "fail-enable" makes enable fail.
class FakeSystemctl {
 public:
  FakeSystemctl() {
    writeText(dir_ / "systemctl", "#!/bin/sh\n"
              "cd '" + dir_.path().string() + "'\n"
              "echo \"$*\" >> calls\n"
              "case \"$2\" in\n"
              "  show-environment) [ -e manager ] || { echo 'Failed to connect to bus' >&2; exit 1; } ;;\n"
              "  is-enabled) s=$(cat state 2>/dev/null || echo disabled); echo \"$s\"; [ \"$s\" = enabled ] ;;\n"
              "  enable) [ -e fail-enable ] && { echo 'Unit trellisant-agent.service has a bad setting.' >&2; exit 1; }\n"
              "          echo enabled > state ;;\n"
              "  disable) echo disabled > state ;;\n"
              "esac\n");
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
  }
  std::string path() const { return (dir_ / "systemctl").string(); }
  void managerRuns(bool runs) {
    if (runs) writeText(dir_ / "manager", "");
    else fs::remove(dir_ / "manager");
  }
  void failEnable() { writeText(dir_ / "fail-enable", ""); }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    writeText(dir_ / "calls", "");
    return lines;
  }

 private:
  TempDir dir_;
};

TEST(SystemdLoginItem, RegistersTheUserUnit) {
  TempHome home;
  FakeSystemctl systemctl;
  systemctl.managerRuns(true);
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, systemctl.path());

  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  systemctl.calls();
  item.registerItem();
  auto unit = home.root() / "home/.config/systemd/user/trellisant-agent.service";
  EXPECT_EQ(SystemdLoginItem::unitFile(), unit);
  auto text = readText(unit);
  EXPECT_NE(text.find("ExecStart=\"" TRELLISANT_STANDIN_AGENT "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                      "--user enable trellisant-agent.service",
                                      "--user restart trellisant-agent.service"}));
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_NE(item.describe().find("Starts at login through the systemd user unit"), std::string::npos);

  systemctl.calls();
  item.registerItem();
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{"--user show-environment",
                                      "--user enable --now trellisant-agent.service"}))
      << "an unchanged unit needs no reload";

  item.unregisterItem();
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{"--user show-environment",
                                      "--user disable --now trellisant-agent.service"}));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

TEST(SystemdLoginItem, ReportsFailuresAndAMissingAgent) {
  TempHome home;
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  FakeSystemctl systemctl;
  systemctl.managerRuns(true);

  SystemdLoginItem missing(config / "nowhere/trellisant-agent", systemctl.path());
  EXPECT_EQ(missing.status(), LoginItemStatus::notFound);
  try {
    missing.registerItem();
    FAIL() << "registered a missing agent";
  } catch (const PlatformError& error) {
    EXPECT_NE(std::string(error.what()).find("nowhere/trellisant-agent"), std::string::npos);
  }

  systemctl.failEnable();
  SystemdLoginItem item(TRELLISANT_STANDIN_AGENT, systemctl.path());
  try {
    item.registerItem();
    FAIL() << "a refused enable was reported as success";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), "Unit trellisant-agent.service has a bad setting.");
  }
  EXPECT_TRUE(fs::exists(config / "systemd/user/trellisant-agent.service"))
      << "XDG_CONFIG_HOME is honoured";
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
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
  FakeSystemctl systemctl;  // no user manager answers
  auto agent = home.root() / "Trellisant apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem item(agent, systemctl.path());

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
  FakeSystemctl systemctl;
  systemctl.managerRuns(true);
  auto agent = home.root() / "apps" / "trellisant-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(TRELLISANT_STANDIN_AGENT, agent);
  SystemdLoginItem item(agent, systemctl.path());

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
  systemctl.calls();
  item.registerItem();
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                      "--user enable trellisant-agent.service",
                                      "--user restart trellisant-agent.service"}));
  EXPECT_NE(readText(SystemdLoginItem::unitFile()).find(R"(Environment="https_proxy=http://other.test:8080")"),
            std::string::npos);

  // Without a user manager, the autostart entry; a desktop starts it (GLib's own launcher here)
  // in a session that has neither the folder nor the proxies.
  systemctl.managerRuns(false);
  item.registerItem();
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
  item.unregisterItem();  // stops both
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  EXPECT_THROW(spawnDetached({"/nonexistent/trellisant-agent"}), PlatformError);
  EXPECT_THROW(spawnDetached({"trellisant-no-such-program"}), PlatformError);
}

}  // namespace
}  // namespace trellisant
