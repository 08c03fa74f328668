/*
 * Builds, locates, decodes and writes the client configuration. Defaults come from the struct's
 * initialisers, with the listener ports moved by a configured offset and the API URL assembled
 * from the settings. The file is located by going from the per-user root to the brand folder to
 * the file name, renaming legacy names on the way. Decoding works over an existing Config, so keys
 * missing from the file keep what the caller put there. The account fields are not part of the
 * encoded form.
 */
#include "core/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/settings/settings.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace zv {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string primaryAPIURL() {
  const auto& s = settings();
  std::string url = "https://" + s.api_host_label + "." + s.primary_root;
  if (s.api_port != 443) url += ":" + std::to_string(s.api_port);
  return url + "/api";
}

// The offset is a whole number from 0 to 1000, with surrounding spaces allowed. Anything else
// means no shift: " 100 " gives 100, while "10x", "-5" and "1001" give 0.
int PortOffset() {
  std::string_view t = settings().port_offset;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it can't use without reporting an error, so the end
  // pointer must be checked too.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
  if (v < 0 || v > 1000) return 0;
  return static_cast<int>(v);
}

std::string shiftAddr(const std::string& addr) {
  int off = PortOffset();
  if (off == 0) return addr;
  auto hp = split_host_port(addr);
  if (!hp) return addr;
  long port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size()) return addr;
  if (port <= 0 || port + off >= 65536) return addr;
  return join_host_port(hp->host, std::to_string(port + off));
}

void applyPortOffset(Config& cfg) {
  if (PortOffset() == 0) return;
  const Config d;  // the unshifted defaults
  std::pair<std::string*, const std::string*> fields[] = {
      {&cfg.SocksAddr, &d.SocksAddr},   {&cfg.Socks5Addr, &d.Socks5Addr},
      {&cfg.HTTPProxyAddr, &d.HTTPProxyAddr}, {&cfg.HTTPAddr, &d.HTTPAddr},
      {&cfg.ControlAddr, &d.ControlAddr},
  };
  // Only a field still equal to its plain default moves, so an address the user chose stays. A
  // second call changes nothing, since a shifted field no longer matches its default.
  for (auto [field, def] : fields)
    if (*field == *def) *field = shiftAddr(*def);
}

Config defaultConfig() {
  Config c;
  // These addresses are shifted already, so applyPortOffset on this result will not shift them
  // again.
  for (auto* a : {&c.SocksAddr, &c.Socks5Addr, &c.HTTPProxyAddr, &c.HTTPAddr, &c.ControlAddr})
    *a = shiftAddr(*a);
  c.APIURL = primaryAPIURL();
  return c;
}

fs::path userConfigRoot() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / "Library" / "Application Support";
#else
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and an empty one counts
  // as unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / ".config";
#endif
}

fs::path configDir() {
  fs::path root = userConfigRoot();
  if (root.empty()) return ".";
  const std::string& brand = settings().brand_folder;
  fs::path dir = root / brand;
  fs::path legacy = root / kLegacyConfigFolder;
  std::error_code ec;
  // The legacy folder is renamed only when the new one does not exist, so existing data is not
  // replaced, and only under this one brand. A failed rename is logged and a fresh folder is
  // created below.
  if (!fs::exists(dir, ec) && brand == "Zorvane" && fs::exists(legacy, ec)) {
    fs::rename(legacy, dir, ec);
    if (ec) logf("migrate config dir %s -> %s: %v", legacy.string(), dir.string(), ec.message());
  }
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return ".";
  ::chmod(dir.c_str(), 0700);
  return dir;
}

fs::path defaultCfgPath() {
  // configDir may first rename the folder, so the legacy file is looked for in its new place:
  // "ZorVaneVPN/ondrel-client.json" ends up as "Zorvane/zorvane-client.json" after both steps.
  fs::path dir = configDir();
  fs::path p = dir / kConfigFileName;
  fs::path legacy = dir / kLegacyConfigFileName;
  std::error_code ec;
  if (!fs::exists(p, ec) && fs::exists(legacy, ec)) {
    fs::rename(legacy, p, ec);
    if (ec) logf("migrate config %s -> %s: %v", legacy.string(), p.string(), ec.message());
  }
  return p;
}

namespace {

// Uses ordered_json because the plain json type would sort the keys by name. A key left out here
// decodes to whatever the target Config already holds, not to an empty value.
ojson toJSON(const Config& c) {
  ojson j = ojson::object();
  j["broker_url"] = c.BrokerURL;
  j["uid"] = c.UID;
  j["secret"] = c.Secret;
  j["socks_addr"] = c.SocksAddr;
  if (c.Socks5Enabled) j["socks5_enabled"] = true;
  if (!c.Socks5Addr.empty()) j["socks5_addr"] = c.Socks5Addr;
  if (!c.HTTPProxyAddr.empty()) j["http_proxy_addr"] = c.HTTPProxyAddr;
  j["http_addr"] = c.HTTPAddr;
  j["control_addr"] = c.ControlAddr;
  j["mode"] = c.Mode;
  if (!c.ForceExit.empty()) j["force_exit"] = c.ForceExit;
  if (!c.DnsUpstream.empty()) j["dns_upstream"] = c.DnsUpstream;
  if (c.BlockLAN) j["block_lan"] = true;
  if (c.ProxyChina) j["proxy_china"] = true;
  if (!c.SelectedNode.empty()) j["selected_node"] = c.SelectedNode;
  if (!c.DeviceID.empty()) j["device_id"] = c.DeviceID;
  return j;
}

// A JSON null leaves the field as it was, as a decoder into a typed record
// would; any other wrongly typed value is an error.
bool readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readU64(const json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned, so 7 is taken here, -1 reaches the signed
  // branch and is refused, and 7.0 is a float and falls through to the end.
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  return false;  // fractions, strings, objects...
}

}  // namespace

// The replace handler turns invalid UTF-8 in a field into U+FFFD; the default handler would throw.
std::string encodeConfig(const Config& cfg) { return toJSON(cfg).dump(2, ' ', false, ojson::error_handler_t::replace); }

Result<void> decodeConfig(std::string_view text, Config& cfg) {
  // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
  // before any other use.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("config: malformed JSON");
  if (j.is_null()) return {};  // "null" decodes to nothing
  if (!j.is_object()) return fail("config: not a JSON object");
  // Reading into a copy keeps cfg untouched when a later key has the wrong type.
  Config c = cfg;
  bool ok = readText(j, "broker_url", c.BrokerURL) && readU64(j, "uid", c.UID) &&
            readText(j, "secret", c.Secret) && readText(j, "socks_addr", c.SocksAddr) &&
            readBool(j, "socks5_enabled", c.Socks5Enabled) && readText(j, "socks5_addr", c.Socks5Addr) &&
            readText(j, "http_proxy_addr", c.HTTPProxyAddr) && readText(j, "http_addr", c.HTTPAddr) &&
            readText(j, "control_addr", c.ControlAddr) && readText(j, "mode", c.Mode) &&
            readText(j, "force_exit", c.ForceExit) && readText(j, "dns_upstream", c.DnsUpstream) &&
            readBool(j, "block_lan", c.BlockLAN) && readBool(j, "proxy_china", c.ProxyChina) &&
            readText(j, "selected_node", c.SelectedNode) && readText(j, "device_id", c.DeviceID);
  if (!ok) return fail("config: value of the wrong type");
  cfg = std::move(c);
  return {};
}

// All or nothing: one wrongly typed key leaves all three empty. Malformed text needs no test of
// its own, as a discarded value is not an object.
LegacyAPIKeys decodeLegacyKeys(std::string_view text) {
  LegacyAPIKeys k;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return k;
  LegacyAPIKeys tmp;
  if (readText(j, "api_url", tmp.api_url) && readText(j, "api_token", tmp.api_token) &&
      readText(j, "api_email", tmp.api_email))
    k = tmp;
  return k;
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, int mode) {
  return write_file_atomic(path, data, mode);
}

// toJSON leaves the account keys out, so a rewrite without keep_legacy removes them from the file.
// Pass them for as long as the file is their only home.
Result<void> writeConfigFile(const fs::path& path, const Config& cfg, const LegacyAPIKeys* keep_legacy) {
  ojson j = toJSON(cfg);
  if (keep_legacy) {
    if (!keep_legacy->api_url.empty()) j["api_url"] = keep_legacy->api_url;
    if (!keep_legacy->api_token.empty()) j["api_token"] = keep_legacy->api_token;
    if (!keep_legacy->api_email.empty()) j["api_email"] = keep_legacy->api_email;
  }
  return writeFileAtomic(path, j.dump(2, ' ', false, ojson::error_handler_t::replace), 0600);
}

// Blocks the calling thread while it waits. The deadline is checked after an attempt, so at least
// one is made and the last error is what the caller gets.
Result<std::unique_ptr<TcpListener>> listenRetry(Executor ex, const std::string& addr) {
  auto deadline = Clock::now() + 15s;
  for (;;) {
    auto r = TcpListener::listen(ex, addr);
    if (r || Clock::now() >= deadline) return r;
    std::this_thread::sleep_for(300ms);
  }
}

}  // namespace zv
