// A private desktop session for tests of the desktop's proxy settings: its own
// home and XDG folders and its own session bus (dbus-run-session), so real
// gsettings and kwriteconfig5 write only there. Wrapper scripts run each tool
// inside that session; map them over the tool names for code under test, or
// hand env() to a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/command.h"
#include "testing/testing.h"

namespace zv::testing {

class PrivateDesktop {
 public:
  PrivateDesktop() {
    namespace fs = std::filesystem;
    for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
    env_ = {{"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    std::vector<std::string> args{"env"};
    for (const auto& [k, v] : env_) args.push_back(k + "=" + v);
    // The holder records its pid and the bus address, then waits; ending it
    // ends the session and its bus.
    args.insert(args.end(),
                {"dbus-run-session", "--", "sh", "-c",
                 "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (dir_ / "bus").string() + ".tmp'; mv '" +
                     (dir_ / "bus").string() + ".tmp' '" + (dir_ / "bus").string() + "'; echo $$ > '" +
                     (dir_ / "holder").string() + "'; exec sleep 600"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawnp(&session_, "env", &fa, nullptr, argv.data(), environ) != 0) session_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && session_ > 0 && !(fs::exists(dir_ / "bus") && fs::exists(dir_ / "holder"));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!fs::exists(dir_ / "bus") || !fs::exists(dir_ / "holder")) return;
    std::string bus = read_file(dir_ / "bus");
    while (!bus.empty() && bus.back() == '\n') bus.pop_back();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
    holder_ = std::stoi(read_file(dir_ / "holder"));
    for (const char* tool : {"gsettings", "kreadconfig5", "kwriteconfig5"}) {
      std::string script = "#!/bin/sh\nexec env";
      for (const auto& [k, v] : env_) script += " '" + k + "=" + v + "'";
      script += " " + std::string(tool) + " \"$@\"\n";
      write_file(dir_ / tool, script);
      ::chmod((dir_ / tool).c_str(), 0755);
    }
  }

  ~PrivateDesktop() {
    if (holder_ > 0) ::kill(holder_, SIGTERM);
    if (session_ > 0) {
      int st;
      ::waitpid(session_, &st, 0);
    }
  }

  bool ok() const { return holder_ > 0 && !env_.at("DBUS_SESSION_BUS_ADDRESS").empty(); }
  const std::map<std::string, std::string>& env() const { return env_; }
  // The wrapper that runs tool inside this session.
  std::filesystem::path tool(const std::string& name) const { return dir_ / name; }
  // Points the command runner's tool names at the wrappers.
  void mapTools() const {
    for (const char* t : {"gsettings", "kreadconfig5", "kwriteconfig5"}) map_program(t, tool(t).string());
  }

  // One value as the tool prints it (without the line break); "<error>" when
  // the tool fails.
  std::string gsettings(const std::vector<std::string>& args) const { return runTool("gsettings", args); }
  std::string kread(const std::string& key) const {
    return runTool("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
  }
  void kwrite(const std::string& key, const std::string& value) const {
    runTool("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value});
  }

 private:
  std::string runTool(const std::string& name, const std::vector<std::string>& args) const {
    CommandSpec spec;
    spec.program = tool(name).string();
    spec.args = args;
    spec.timeout = std::chrono::seconds(20);
    // Straight through the system runner: the tests' maps stay out of it.
    auto r = SystemRunner().run(spec);
    if (!r || r->exit_code != 0) return "<error>";
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  pid_t session_ = -1;
  pid_t holder_ = -1;
};

}  // namespace zv::testing
