// Linux desktops: GNOME's org.gnome.system.proxy through `gsettings`, KDE's
// kioslaverc through kwriteconfig5 / kreadconfig5.
//
// Both keep one mode for all proxy kinds, so a kind is switched off by
// clearing its host and port, and the mode goes back only when no kind is
// left set.
#include "platform/sysproxy.h"

#include <cstdlib>
#include <optional>

#include "runtime/command.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::platform {

namespace {

struct Addrs {
  HostPort socks, http;
};

// Both addresses are parsed before a caller writes anything, so a malformed one fails set() with
// the desktop's settings untouched.
Result<Addrs> splitBoth(const std::string& socksAddr, const std::string& httpAddr) {
  auto s = split_host_port(socksAddr);
  if (!s) return fail(Error::with_cause(format("bad socks addr %q: %s", socksAddr, s.error()), s.error()));
  auto h = split_host_port(httpAddr);
  if (!h) return fail(Error::with_cause(format("bad http addr %q: %s", httpAddr, h.error()), h.error()));
  return Addrs{*s, *h};
}

// Runs one command to its end and returns its standard output. A non-zero exit becomes an error
// labelled with the program and its first argument only, such as "gsettings get: exit status 1",
// plus the first line of standard error if there is one.
Result<std::string> output(const std::string& program, std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(10);
  std::string what = program;
  if (!spec.args.empty()) what += " " + spec.args.front();
  auto r = command_runner().run(spec);
  if (!r) return fail(Error::wrap(what, r.error()));
  if (r->exit_code != 0) {
    std::string msg = format("%s: exit status %d", what, r->exit_code);
    auto err = r->err.substr(0, r->err.find('\n'));
    if (!err.empty()) msg += ": " + err;
    return fail(msg);
  }
  // Trailing line ends must go, since callers compare the result with exact text such as "manual"
  // or "1".
  std::string out = std::move(r->out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Collects the first error of a series of commands that all run.
struct FirstError {
  std::optional<Error> err;
  // Returns whether r succeeded, so a caller can record the error and branch in one step. Errors
  // after the first are dropped.
  template <class T>
  bool note(const Result<T>& r) {
    if (!r && !err) err = r.error();
    return r.has_value();
  }
  Result<void> result() const {
    if (err) return fail(*err);
    return {};
  }
};

// ---- GNOME ----

constexpr const char* kGnome = "org.gnome.system.proxy";

// A GVariant text value as gsettings prints it: strings quoted with ' (or "
// when they hold a '), backslash escapes; numbers bare.
std::string unquoteVariant(std::string_view v) {
  // Text without a matching pair of quotes comes back unchanged, so a bare port 8080 stays "8080".
  if (v.size() < 2 || (v.front() != '\'' && v.front() != '"') || v.back() != v.front()) return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash makes the next character literal: 'a\'b' gives a'b. The bound keeps an escape
    // from consuming the closing quote.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Escapes the quote and the backslash, the two characters that would otherwise end or alter the
// quoted text; unquoteVariant undoes it.
std::string quoteVariant(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class GnomeProxySettings final : public ProxySettings {
 public:
  std::string name() const override { return "gsettings"; }

  Result<std::string> mode() override { return get(kGnome, "mode"); }

  // After parsing, a failed write does not stop the later ones; the first failure is what the
  // caller gets.
  Result<void> set(const std::string& socksAddr, const std::string& httpAddr) override {
    auto a = splitBoth(socksAddr, httpAddr);
    if (!a) return fail(a.error());
    FirstError fe;
    const std::pair<const char*, HostPort> kinds[] = {
        {"http", a->http}, {"https", a->http}, {"socks", a->socks}};
    for (const auto& [schema, hp] : kinds) {
      std::string sub = std::string(kGnome) + "." + schema;
      fe.note(put(sub, "host", quoteVariant(hp.host)));
      // The port goes in bare because the key holds a number; only the host needs quoting.
      fe.note(put(sub, "port", hp.port));
    }
    // Last, so the desktop never uses a half-written set.
    fe.note(put(kGnome, "mode", "'manual'"));
    return fe.result();
  }

  // Reads each kind back and clears it only if it still points at the given listener, so a proxy
  // the user has set since then survives. An empty address means that kind is not ours to clear.
  Result<void> clearOwned(const std::string& socksAddr, const std::string& httpAddr,
                          const std::string& previousMode) override {
    if (socksAddr.empty() && httpAddr.empty()) return {};
    FirstError fe;
    bool cleared = false;
    const std::pair<const char*, const std::string&> kinds[] = {
        {"http", httpAddr}, {"https", httpAddr}, {"socks", socksAddr}};
    for (const auto& [schema, addr] : kinds) {
      if (addr.empty()) continue;
      std::string sub = std::string(kGnome) + "." + schema;
      auto host = get(sub, "host");
      auto port = get(sub, "port");
      // A kind that cannot be read cannot be shown to be ours, so it is skipped and the others are
      // still tried.
      if (!fe.note(host) || !fe.note(port)) continue;
      if (!sameListener(*host, *port, addr)) continue;
      fe.note(put(sub, "host", "''"));
      fe.note(put(sub, "port", "0"));
      // Set even when a write above failed: the hosts are read again below, and one that is still
      // set keeps the mode.
      cleared = true;
    }
    // With nothing of ours found, the mode is someone else's choice too.
    if (!cleared) return fe.result();
    auto mode = get(kGnome, "mode");
    if (!fe.note(mode) || *mode != "manual") return fe.result();
    // ftp is checked although set() never writes it: a user's own ftp proxy also depends on the
    // manual mode.
    for (const char* schema : {"http", "https", "ftp", "socks"}) {
      auto host = get(std::string(kGnome) + "." + schema, "host");
      // A kind still set (or unreadable) keeps the manual mode.
      if (!fe.note(host) || !host->empty()) return fe.result();
    }
    // Only "auto" is restored. A previous "manual" becomes 'none' as well, because no host is left
    // for it to use.
    fe.note(put(kGnome, "mode", previousMode == "auto" ? "'auto'" : "'none'"));
    return fe.result();
  }

 private:
  // Unquoting turns 'manual' into manual and '' into an empty string, which the checks in
  // clearOwned rely on.
  static Result<std::string> get(const std::string& schema, const std::string& key) {
    auto r = output("gsettings", {"get", schema, key});
    if (!r) return fail(r.error());
    return unquoteVariant(*r);
  }
  // The value must already be GVariant text: strings quoted by the caller, numbers bare.
  static Result<void> put(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = output("gsettings", {"set", schema, key, value});
    if (!r) return fail(r.error());
    return {};
  }
};

// ---- KDE ----

constexpr const char* kKioFile = "kioslaverc";
constexpr const char* kKioGroup = "Proxy Settings";

// kioslaverc keeps a proxy as "scheme://host port".
struct KioProxy {
  std::string host, port;
};

KioProxy parseKio(std::string_view v) {
  if (auto s = v.find("://"); s != std::string_view::npos) v.remove_prefix(s + 3);
  auto sp = v.rfind(' ');
  if (sp == std::string_view::npos) return {std::string(v), ""};
  return {std::string(v.substr(0, sp)), std::string(v.substr(sp + 1))};
}

std::string kioValue(std::string_view scheme, const HostPort& hp) {
  std::string host = hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
  return std::string(scheme) + "://" + host + " " + hp.port;
}

class KdeProxySettings final : public ProxySettings {
 public:
  std::string name() const override { return "kioslaverc"; }

  // The mode is KDE's number as text, not a word, so clearOwned needs a previousMode that came
  // from this backend.
  Result<std::string> mode() override { return get("ProxyType"); }

  Result<void> set(const std::string& socksAddr, const std::string& httpAddr) override {
    auto a = splitBoth(socksAddr, httpAddr);
    if (!a) return fail(a.error());
    FirstError fe;
    fe.note(put("httpProxy", kioValue("http", a->http)));
    // The scheme stays http because the same HTTP listener also serves https traffic.
    fe.note(put("httpsProxy", kioValue("http", a->http)));
    fe.note(put("socksProxy", kioValue("socks", a->socks)));
    // Written after the three addresses, so manual mode is not switched on ahead of them.
    fe.note(put("ProxyType", "1"));
    return fe.result();
  }

  Result<void> clearOwned(const std::string& socksAddr, const std::string& httpAddr,
                          const std::string& previousMode) override {
    if (socksAddr.empty() && httpAddr.empty()) return {};
    FirstError fe;
    bool cleared = false;
    const std::pair<const char*, const std::string&> kinds[] = {
        {"httpProxy", httpAddr}, {"httpsProxy", httpAddr}, {"socksProxy", socksAddr}};
    for (const auto& [key, addr] : kinds) {
      if (addr.empty()) continue;
      auto v = get(key);
      if (!fe.note(v)) continue;
      auto p = parseKio(*v);
      if (!sameListener(p.host, p.port, addr)) continue;
      // An empty value is what the check further down counts as unset.
      fe.note(put(key, ""));
      cleared = true;
    }
    if (!cleared) return fe.result();
    auto mode = get("ProxyType");
    if (!fe.note(mode) || *mode != "1") return fe.result();
    for (const char* key : {"httpProxy", "httpsProxy", "ftpProxy", "socksProxy"}) {
      auto v = get(key);
      if (!fe.note(v) || !v->empty()) return fe.result();
    }
    // 2 to 4 are the automatic modes (PAC file, WPAD, environment).
    bool automatic = previousMode == "2" || previousMode == "3" || previousMode == "4";
    // A previous "3" goes back as "3"; "1", an empty or an unknown value ends as "0", no proxy.
    fe.note(put("ProxyType", automatic ? previousMode : "0"));
    return fe.result();
  }

 private:
  static Result<std::string> get(const std::string& key) {
    return output("kreadconfig5", {"--file", kKioFile, "--group", kKioGroup, "--key", key});
  }
  static Result<void> put(const std::string& key, const std::string& value) {
    auto r = output("kwriteconfig5", {"--file", kKioFile, "--group", kKioGroup, "--key", key, value});
    if (!r) return fail(r.error());
    return {};
  }
};

}  // namespace

std::unique_ptr<ProxySettings> gnomeProxySettings() { return std::make_unique<GnomeProxySettings>(); }
std::unique_ptr<ProxySettings> kdeProxySettings() { return std::make_unique<KdeProxySettings>(); }

// KDE is tried first and needs both the desktop name and a working kreadconfig5; otherwise the
// GNOME test decides. The result is null when neither fits, so callers must check it.
std::unique_ptr<ProxySettings> linuxDesktopProxySettings() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos &&
      output("kreadconfig5", {"--file", kKioFile, "--group", kKioGroup, "--key", "ProxyType"}))
    return kdeProxySettings();
  // Without a session bus gsettings writes nowhere (and says nothing).
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Listing the keys shows that gsettings runs and that the proxy schema is installed.
  if (bus && *bus && output("gsettings", {"list-keys", kGnome})) return gnomeProxySettings();
  return nullptr;
}

}  // namespace zv::platform
