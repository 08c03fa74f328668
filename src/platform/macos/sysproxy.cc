// macOS: the SOCKS, web and secure web proxies of every enabled network
// service, through `networksetup`.
#include "platform/sysproxy.h"

#include <optional>

#include "runtime/command.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::platform {

namespace mac {

namespace {

// Applies and takes back proxy settings by running one command-line tool several times per network
// service. Setting parses both listener addresses, lists the services, then walks the kKinds table
// for each service, writing an address and switching it on. Clearing walks the same table but
// reads each setting first, and switches off just those that still point at the given addresses.
// Both walks carry on after a failed call and report the first error at the end, so an error can
// mean that part of the work was done.
constexpr const char* kTool = "networksetup";

struct Kind {
  const char* set;
  const char* state;
  const char* read;
  bool socks;  // uses the SOCKS listener, else the HTTP one
};

// The web and secure web rows both take the HTTP listener's address; one service therefore needs
// three rows of two calls, six runs, to be set.
constexpr Kind kKinds[] = {
    {"-setsocksfirewallproxy", "-setsocksfirewallproxystate", "-getsocksfirewallproxy", true},
    {"-setwebproxy", "-setwebproxystate", "-getwebproxy", false},
    {"-setsecurewebproxy", "-setsecurewebproxystate", "-getsecurewebproxy", false},
};

// For calls whose output is needed. A non-zero exit becomes an error holding just the status, so
// callers wrap it with the command they ran.
Result<CommandResult> capture(const std::vector<std::string>& args) {
  CommandSpec spec;
  spec.program = kTool;
  spec.args = args;
  auto r = command_runner().run(spec);
  if (!r) return fail(r.error());
  if (r->exit_code != 0) return fail(format("exit status %d", r->exit_code));
  return r;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // Blank input ends here, so the search from the end below always finds a character. For "
  // Wi-Fi\r" the bounds are 1 and 5, giving a length of 5.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// For calls that matter by exit status alone. Errors name the program and its first argument, as
// in "networksetup -setwebproxy: exit status 1", but not the service.
Result<void> run(const std::string& program, const std::vector<std::string>& args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = args;
  spec.capture = false;
  auto r = command_runner().run(spec);
  std::string what = program;
  if (!args.empty()) what += " " + args.front();
  if (!r) return fail(Error::wrap(what, r.error()));
  if (r->exit_code != 0) return fail(format("%s: exit status %d", what, r->exit_code));
  return {};
}

Result<std::vector<std::string>> networkServices() {
  auto r = capture({"-listallnetworkservices"});
  if (!r) return fail(Error::wrap("networksetup -listallnetworkservices", r.error()));
  std::vector<std::string> out;
  std::string_view text = r->out;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line = trimmed(text.substr(0, nl));
    // Without a final newline the last line is still taken whole, and emptying the text ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first line explains the "*" marks of disabled services.
    if (first) {
      first = false;
      continue;
    }
    if (line.empty() || line.front() == '*') continue;
    out.push_back(std::move(line));
  }
  return out;
}

Result<void> setSystemProxy(std::string_view socksAddr, std::string_view httpAddr) {
  // Both addresses are checked before the first command, so a malformed one leaves the system's
  // settings untouched.
  auto s = split_host_port(socksAddr);
  if (!s) return fail(Error::with_cause(format("bad socks addr %q: %s", socksAddr, s.error()), s.error()));
  auto h = split_host_port(httpAddr);
  if (!h) return fail(Error::with_cause(format("bad http addr %q: %s", httpAddr, h.error()), h.error()));
  auto services = networkServices();
  if (!services) return fail(services.error());
  std::optional<Error> first;
  // Keeps the first error and lets the loop go on, so one failing service does not keep the others
  // from being set.
  auto step = [&](std::vector<std::string> args) {
    if (auto r = run(kTool, args); !r && !first) first = r.error();
  };
  for (const auto& svc : *services) {
    for (const auto& k : kKinds) {
      const auto& hp = k.socks ? *s : *h;
      step({k.set, svc, hp.host, hp.port});
      step({k.state, svc, "on"});
    }
  }
  if (first) return fail(*first);
  return {};
}

// The lister, reader and setter are passed in, so the choice of what to switch off does not depend
// on running the tool.
Result<void> clearOwnedSystemProxy(std::string_view socksAddr, std::string_view httpAddr,
                                   const ServiceLister& list, const ProxyReader& read,
                                   const StateSetter& setState) {
  if (socksAddr.empty() && httpAddr.empty()) return {};
  auto services = list();
  if (!services) return fail(services.error());
  std::optional<Error> first;
  for (const auto& svc : *services) {
    for (const auto& k : kKinds) {
      std::string_view addr = k.socks ? socksAddr : httpAddr;
      // An empty address skips its kinds: with no HTTP address, just the SOCKS row is looked at.
      if (addr.empty()) continue;
      auto report = read(k.read, svc);
      // A setting that cannot be read is left as it is, since nothing shows whose it is.
      if (!report) {
        if (!first) first = report.error();
        continue;
      }
      // A proxy the user or another program has since put in place must survive the clean-up.
      if (!proxyPointsToClient(*report, addr)) continue;
      if (auto r = setState(k.state, svc, "off"); !r && !first) first = r.error();
    }
  }
  if (first) return fail(*first);
  return {};
}

Result<void> clearSystemProxy(std::string_view socksAddr, std::string_view httpAddr) {
  auto read = [](const std::string& option, const std::string& service) -> Result<std::string> {
    auto r = capture({option, service});
    if (!r) return fail(Error::wrap(format("networksetup %s %s", option, service), r.error()));
    return r->out;
  };
  auto setState = [](const std::string& option, const std::string& service, const std::string& state) {
    return run(kTool, {option, service, state});
  };
  return clearOwnedSystemProxy(socksAddr, httpAddr, networkServices, read, setState);
}

}  // namespace mac

namespace {

class MacProxySettings final : public ProxySettings {
 public:
  std::string name() const override { return "networksetup"; }
  Result<std::string> mode() override { return std::string(); }
  Result<void> set(const std::string& socksAddr, const std::string& httpAddr) override {
    return mac::setSystemProxy(socksAddr, httpAddr);
  }
  // The third argument is ignored: what to clear is decided from the settings as they are now.
  Result<void> clearOwned(const std::string& socksAddr, const std::string& httpAddr,
                          const std::string&) override {
    return mac::clearSystemProxy(socksAddr, httpAddr);
  }
};

}  // namespace

std::unique_ptr<ProxySettings> macProxySettings() { return std::make_unique<MacProxySettings>(); }

}  // namespace zv::platform
