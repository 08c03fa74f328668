// The built sandbox and client started as child processes, wired together
// the way `make run` does it, for end-to-end tests: the control API, the
// sandbox's control endpoint and curl through the client's proxies.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "integration/child.h"
#include "runtime/command.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::testing {

namespace stack_detail {
using namespace std::chrono_literals;
}

inline std::string freePort() {
  asio::io_context ioc;
  auto ln = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0");
  return (*ln)->address();
}

inline std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }
inline std::string hostPortOf(const std::string& url) {
  auto p = url.find("//");
  std::string rest = p == std::string::npos ? url : url.substr(p + 2);
  return rest.substr(0, rest.find('/'));
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request with "Connection: close", an optional JSON body and extra
// header lines (each ending in CRLF).
inline HttpAnswer httpExchange(const std::string& addr, const std::string& method, const std::string& path,
                               const std::string& host, const std::string& body = "",
                               const std::string& extraHeaders = "") {
  using namespace std::chrono_literals;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extraHeaders;
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw = run<std::string>([&]() -> Task<std::string> { return raw_exchange(addr, req); }, 60s);
  HttpAnswer a;
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  a.status = std::atoi(raw.c_str() + 9);
  a.body = raw.substr(split + 4);
  return a;
}

// The body of a 200 answer, or nothing.
inline std::optional<std::string> httpCall(const std::string& addr, const std::string& method, const std::string& path,
                                           const std::string& host) {
  auto a = httpExchange(addr, method, path, host);
  if (a.status != 200) return std::nullopt;
  return a.body;
}

struct CommandOut {
  int code = -1;
  std::string out;
};

inline CommandOut runTool(std::string program, std::vector<std::string> args) {
  using namespace std::chrono_literals;
  return run<CommandOut>([&]() -> Task<CommandOut> {
    CommandSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.timeout = 120s;
    spec.capture = true;
    Context bg = Context::background();
    auto r = co_await run_command(bg, spec);
    if (!r) co_return CommandOut{};
    co_return CommandOut{r->exit_code, r->out + r->err};
  }, 150s);
}

inline CommandOut runCurl(std::vector<std::string> args) { return runTool("curl", std::move(args)); }

// A sandbox and a client wired to it. Subclasses may change the client's
// configuration and settings before it starts (editConfig, editSettings),
// and the sandbox's command line (editSandboxArgs).
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    std::vector<std::string> sandboxArgs{"--client-dir", (dir_ / "client").string()};
    editSandboxArgs(sandboxArgs);
    sandbox_ = std::make_unique<Child>(build_dir() / "bin" / "zv-sandbox", sandboxArgs,
                                       std::map<std::string, std::string>{}, dir_.path());
    ASSERT_TRUE(sandbox_->started());
    for (int i = 0; i < 200 && sandbox_->stdout_text().find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    std::string line = sandbox_->stdout_text();
    ASSERT_NE(line.find('\n'), std::string::npos) << sandbox_->stderr_text();
    ep_ = nlohmann::json::parse(line.substr(0, line.find('\n')));

    // The sandbox wrote a client configuration; give it free ports and a
    // relay-network node.
    fs::path cfgPath = ep_["client_config"].get<std::string>();
    nlohmann::json cfg = nlohmann::json::parse(read_file(cfgPath));
    control_ = freePort();
    socks_ = freePort();
    http_ = freePort();
    cfg["control_addr"] = control_;
    cfg["socks_addr"] = socks_;
    cfg["http_addr"] = http_;
    cfg["selected_node"] = "relay-tyo";
    editConfig(cfg);
    write_file(cfgPath, cfg.dump(2));
    fs::path settingsPath = ep_["client_settings"].get<std::string>();
    nlohmann::json settings = nlohmann::json::parse(read_file(settingsPath));
    editSettings(settings);
    write_file(settingsPath, settings.dump(2));
    cfgPath_ = cfgPath;
    beforeClient();
    if (HasFatalFailure() || IsSkipped()) return;
    startClient();
  }

  void startClient() {
    using namespace std::chrono_literals;
    std::map<std::string, std::string> env{{"ZORVANE_SETTINGS", ep_["client_settings"].get<std::string>()},
                                           {"SSL_CERT_FILE", ep_["ca_file"].get<std::string>()},
                                           {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                           // No desktop of the machine's: a test that wants
                                           // one brings its own.
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"XDG_CURRENT_DESKTOP", ""}};
    editEnv(env);
    client_ = std::make_unique<Child>(build_dir() / "bin" / "zorvane-client",
                                      std::vector<std::string>{"-no-open", "-c", cfgPath_.string()}, env, dir_.path());
    ASSERT_TRUE(client_->started());
    bool up = false;
    for (int i = 0; i < 150 && !up; ++i) {
      up = httpCall(control_, "GET", "/v1/status", control_).has_value();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << client_->stderr_text();
  }

  void TearDown() override {
    if (HasFailure() && sandbox_) std::cerr << "--- sandbox log ---\n" << sandbox_->stderr_text() << "\n";
    client_.reset();
    sandbox_.reset();
  }

  virtual void editSandboxArgs(std::vector<std::string>&) {}
  virtual void editConfig(nlohmann::json&) {}
  virtual void editSettings(nlohmann::json&) {}
  virtual void editEnv(std::map<std::string, std::string>&) {}
  // Runs after the sandbox is up and the client's files are written, before
  // the client starts (it may skip the test).
  virtual void beforeClient() {}

  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = httpExchange(control_, method, path, control_, body);
    return a.status ? a.json() : nlohmann::json();
  }
  std::string sandboxControl() { return hostPortOf(ep_["control"].get<std::string>()); }
  nlohmann::json sandboxStats() {
    auto body = httpCall(sandboxControl(), "GET", "/sandbox/stats", "sandbox");
    return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  }
  bool setSwitch(const std::string& name, bool on) {
    auto a = httpExchange(sandboxControl(), "POST", "/sandbox/switches/" + name, "sandbox",
                          on ? R"({"on":true})" : R"({"on":false})");
    return a.status == 200;
  }
  // Polls pred every 50 ms until it holds or limit passes.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }

  TempDir dir_;
  nlohmann::json ep_;
  std::string control_, socks_, http_;
  std::filesystem::path cfgPath_;
  std::unique_ptr<Child> sandbox_, client_;
};

}  // namespace zv::testing
