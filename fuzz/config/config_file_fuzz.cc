// The input is the configuration file's text. Besides crashes, checks that
//  - a refused file leaves the configuration untouched;
//  - what was read, written and read again is what was read (fields written
//    only when set come back at their default when empty);
//  - the written file holds only the configuration's own keys, never an
//    account key, whatever the file that was read held;
//  - the legacy account keys are all taken from the file or none are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/config/config.h"

namespace {

using namespace zv;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

auto stored(const Config& c) {
  return std::tie(c.BrokerURL, c.UID, c.Secret, c.SocksAddr, c.Socks5Enabled, c.Socks5Addr, c.HTTPProxyAddr,
                  c.HTTPAddr, c.ControlAddr, c.Mode, c.ForceExit, c.DnsUpstream, c.BlockLAN, c.ProxyChina,
                  c.SelectedNode, c.DeviceID);
}

const std::set<std::string> kKeys = {
    "broker_url",   "uid",           "secret", "socks_addr", "socks5_enabled", "socks5_addr",
    "http_proxy_addr", "http_addr",  "control_addr", "mode",  "force_exit",     "dns_upstream",
    "block_lan",    "proxy_china",   "selected_node", "device_id"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Config base = defaultConfig();
  Config c = base;
  auto r = decodeConfig(text, c);
  if (!r) {
    if (stored(c) != stored(base)) broken("a refused file changed the configuration");
  } else {
    std::string out = encodeConfig(c);
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object()) broken("written file is not an object");
    for (const auto& [k, v] : j.items())
      if (!kKeys.contains(k)) broken("written file holds a foreign key");
    Config back = base;
    if (!decodeConfig(out, back)) broken("written file does not read back");
    // Empty optional fields are left out of the file and read back as their
    // defaults.
    Config want = c;
    for (auto [field, def] : {std::pair{&want.Socks5Addr, &base.Socks5Addr},
                              std::pair{&want.HTTPProxyAddr, &base.HTTPProxyAddr},
                              std::pair{&want.ForceExit, &base.ForceExit},
                              std::pair{&want.DnsUpstream, &base.DnsUpstream},
                              std::pair{&want.SelectedNode, &base.SelectedNode},
                              std::pair{&want.DeviceID, &base.DeviceID}})
      if (field->empty()) *field = *def;
    if (stored(back) != stored(want)) broken("configuration changed on a round trip");
  }

  LegacyAPIKeys k = decodeLegacyKeys(text);
  if (k.any()) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) broken("legacy keys from a file that is not an object");
    for (auto [key, val] : {std::pair{"api_url", &k.api_url}, std::pair{"api_token", &k.api_token},
                            std::pair{"api_email", &k.api_email}}) {
      auto it = j.find(key);
      bool absent = it == j.end() || it->is_null();
      if (absent ? !val->empty() : (!it->is_string() || it->get<std::string>() != *val))
        broken("legacy key not as the file has it");
    }
  }
  return 0;
}
