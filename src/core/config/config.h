// The persisted client configuration, its folder and file, and the port-offset
// rule of the loopback listeners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/protocol/records.h"
#include "runtime/error.h"
#include "runtime/tcp.h"

namespace zv {

inline constexpr const char* kConfigFileName = "zorvane-client.json";
inline constexpr const char* kLegacyConfigFileName = "ondrel-client.json";
inline constexpr const char* kLegacyConfigFolder = "ZorVaneVPN";

struct Config {
  std::string BrokerURL = "http://127.0.0.1:2078";
  std::uint64_t UID = 0;
  std::string Secret;
  std::string SocksAddr = "127.0.0.1:9909";
  bool Socks5Enabled = false;
  std::string Socks5Addr = "127.0.0.1:1080";
  std::string HTTPProxyAddr = "127.0.0.1:1081";
  std::string HTTPAddr = "127.0.0.1:9910";
  std::string ControlAddr = "127.0.0.1:9976";
  std::string Mode = "socks";
  std::string ForceExit;
  std::string LocalBindIP;  // not stored
  std::string DnsUpstream = "8.8.8.8:53";
  bool BlockLAN = false;
  bool ProxyChina = false;
  std::string SelectedNode = "auto";
  std::string DeviceID;
  protocol::NodeDescriptor DirectNode;  // not stored: the node of a direct connection
  // Not stored: the account side's state, kept in the sealed API cache.
  std::string APIURL;
  std::string APIToken;
  std::string APIEmail;
};

// The three account keys that older versions kept in the configuration file.
struct LegacyAPIKeys {
  std::string api_url, api_token, api_email;
  bool any() const { return !api_url.empty() || !api_token.empty() || !api_email.empty(); }
};

// The built-in primary account API base URL ("https://<label>.<root>/api").
std::string primaryAPIURL();

int PortOffset();
std::string shiftAddr(const std::string& addr);
void applyPortOffset(Config& cfg);
Config defaultConfig();

// The configuration folder (created, 0700), with the legacy folder migrated;
// "." when the per-user folder is unavailable.
std::filesystem::path configDir();
// "zorvane-client.json" in configDir, with the legacy file migrated.
std::filesystem::path defaultCfgPath();
// The per-user configuration folder of the operating system, or empty.
std::filesystem::path userConfigRoot();

// The file's JSON, keys in order, empty optional fields left out.
std::string encodeConfig(const Config& cfg);
// Decodes a file over cfg: keys present replace values, absent keys keep
// them, unknown keys are ignored; malformed JSON or a wrongly typed value is
// an error.
Result<void> decodeConfig(std::string_view text, Config& cfg);
// The legacy account keys, when the file has them (errors are ignored).
LegacyAPIKeys decodeLegacyKeys(std::string_view text);

// Writes the configuration atomically with mode 0600: a temporary file in the
// same folder, flushed and renamed over the old one, so a crash or a full disk
// never leaves a half-written file. `extra` keys (already encoded JSON
// members) are appended after the configuration's own, for legacy keys that
// must survive until they have somewhere else to live.
Result<void> writeConfigFile(const std::filesystem::path& path, const Config& cfg,
                             const LegacyAPIKeys* keep_legacy = nullptr);
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, int mode);

// A TCP listener on addr, retried every 300 ms for up to 15 seconds.
Result<std::unique_ptr<TcpListener>> listenRetry(Executor ex, const std::string& addr);

}  // namespace zv
