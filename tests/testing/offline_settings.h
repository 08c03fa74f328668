// A settings override for tests that start the real client without the
// sandbox: every outside service the client would contact on its own (the
// account API routes, the cloud function, the rule sources, the probe
// targets) points at a closed loopback port, so nothing leaves the machine.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace zv::testing {

inline std::filesystem::path write_offline_settings(const std::filesystem::path& dir) {
  // Port 9 (discard) has no listener here: every dial is refused at once.
  const std::string closed = "127.0.0.1:9";
  auto path = dir / "offline-settings.json";
  std::ofstream f(path);
  f << "{\n"
    << "  \"primary_root\": \"offline.localhost\",\n"
    << "  \"api_port\": 9,\n"
    << "  \"gateway_base\": \"https://" << closed << "\",\n"
    << "  \"lambda_endpoint\": \"https://" << closed << "\",\n"
    << "  \"probe_ip_url\": \"https://" << closed << "/\",\n"
    << "  \"probe_204_url\": \"https://" << closed << "/generate_204\",\n"
    << "  \"test_ip_addr\": \"" << closed << "\",\n"
    << "  \"china_domain_sources\": [\"http://" << closed << "/domains\"],\n"
    << "  \"china_ip_sources\": [\"http://" << closed << "/ips\"]\n"
    << "}\n";
  return path;
}

}  // namespace zv::testing
