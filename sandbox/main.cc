// zv-sandbox: plays, on loopback, the outside services the client needs, and
// prints one JSON line naming every endpoint it serves.
//
//   zv-sandbox [--port N] [--client-dir DIR] [--client-port-offset N]
//              [--china-data DIR] [--state-dir DIR] [--token-ttl SECONDS]
//              [--target-addr HOST:PORT]
//
// --port N: the first port to use (services take consecutive ports: broker,
//   bridge, target, mirror, control, backend, HTTPS probe, HTTP probe,
//   HTTPS backend, HTTPS mirror; the VMess nodes N+10 onwards; the REALITY
//   relays N+20 and N+21, the ECH fronts N+22 and N+23, the MCP/1 endpoint
//   N+24, its cleartext twin N+25 and the ECH front before that N+26; the
//   support chat service N+27);
//   default: ports the system picks.
// --client-dir DIR: also write DIR/settings.json and DIR/zorvane-client.json
//   for a client wired to this sandbox (run it with ZORVANE_SETTINGS set to
//   the first and -c pointing at the second, and SSL_CERT_FILE set to the
//   ca_file of the endpoint line so it trusts the sandbox's HTTPS probes, rule mirror and
//   TLS nodes).
// --china-data DIR: the folder of china-domains.txt and china-ips.txt that
//   the rule mirror serves; default: the lists the client is built with.
// --state-dir DIR: where the sandbox writes its CA (ca.pem, named ca_file in
//   the endpoint line) and server key; default: a temporary folder removed
//   on exit.
// --token-ttl SECONDS: lifetime of the relay tokens the broker issues;
//   default one hour. The bridge refuses streams that name an expired token.
// --target-addr HOST:PORT: where the HTTP target listens instead of its
//   place in the series (a web port such as 127.0.0.1:443 for the routes
//   that carry only those; needs the right to bind it).
#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/control/http_server.h"
#include "runtime/log.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

[[noreturn]] void usage(const std::string& msg) {
  std::cerr << "zv-sandbox: " << msg << "\n"
            << "usage: zv-sandbox [--port N] [--client-dir DIR] [--client-port-offset N] [--china-data DIR] [--state-dir DIR]"
               " [--token-ttl SECONDS] [--target-addr HOST:PORT]\n";
  std::exit(2);
}

// Points the client at this sandbox: its settings override file and its
// configuration (an existing configuration keeps its state: device,
// credentials, unless they belong to another broker).
Result<nlohmann::ordered_json> writeClientFiles(const std::string& dir, int offset,
                                                const nlohmann::ordered_json& endpoints) {
  fs::create_directories(dir);
  nlohmann::ordered_json s;
  s["port_offset"] = std::to_string(offset);
  s["china_domain_sources"] = nlohmann::ordered_json::array({endpoints["mirror_domains"]});
  s["china_ip_sources"] = nlohmann::ordered_json::array({endpoints["mirror_ips"]});
  s["probe_ip_url"] = endpoints["probe_ip_url"];
  s["probe_204_url"] = endpoints["probe_204_url"];
  s["test_ip_addr"] = endpoints["test_ip_addr"];
  // Every account-API route of the client leads to the sandbox backend (the
  // client trusts the sandbox CA through SSL_CERT_FILE = ca_file).
  s["primary_root"] = endpoints["api_root"];
  s["api_port"] = endpoints["api_port"];
  s["gateway_base"] = endpoints["api_gateway"];
  s["lambda_endpoint"] = endpoints["api_lambda"];
  auto settings_path = fs::absolute(fs::path(dir) / "settings.json");
  if (auto r = writeFileAtomic(settings_path, s.dump(2) + "\n", 0600); !r) return fail(r.error());

  auto cfg_path = fs::absolute(fs::path(dir) / kConfigFileName);
  Config cfg;
  if (std::ifstream in(cfg_path); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    (void)decodeConfig(ss.str(), cfg);
  }
  const std::string broker_url = endpoints["broker"];
  if (cfg.BrokerURL != broker_url) {
    cfg.BrokerURL = broker_url;
    cfg.UID = 0;  // credentials belong to the broker that issued them
    cfg.Secret.clear();
  }
  // Without an account, the automatic line cannot be chosen: start on the
  // sandbox's first relay-network node so a connect works out of the box.
  if (cfg.SelectedNode.empty() || cfg.SelectedNode == "auto") cfg.SelectedNode = "relay-tyo";
  // The account backend reaches the client the way older versions stored
  // it: the legacy api_url key, which the client moves into its cache.
  LegacyAPIKeys legacy;
  legacy.api_url = endpoints["api"];
  if (auto r = writeConfigFile(cfg_path, cfg, &legacy); !r) return fail(r.error());
  return nlohmann::ordered_json{{"client_settings", settings_path.string()}, {"client_config", cfg_path.string()}};
}

}  // namespace

int main(int argc, char** argv) {
  int base = 0;
  std::string client_dir;
  int client_offset = 0;
  std::string china_data = ZV_SANDBOX_CHINA_DATA_DIR;
  std::string state_dir;
  std::optional<int> token_ttl;
  std::string target_addr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    try {
      if (a == "--port") {
        base = std::stoi(value());
      } else if (a == "--client-dir") {
        client_dir = value();
      } else if (a == "--client-port-offset") {
        client_offset = std::stoi(value());
      } else if (a == "--china-data") {
        china_data = value();
      } else if (a == "--state-dir") {
        state_dir = value();
      } else if (a == "--token-ttl") {
        token_ttl = std::stoi(value());
      } else if (a == "--target-addr") {
        target_addr = value();
      } else {
        usage("unknown argument " + a);
      }
    } catch (const std::logic_error&) {
      usage("bad number for " + a);
    }
  }
  if (base < 0 || base > 65000) usage("--port out of range");

  asio::io_context ioc(1);
  // Bulk downloads run on a thread of their own, beside the relay.
  asio::io_context target_ioc(1);
  auto target_work = asio::make_work_guard(target_ioc);

  sandbox::Sandbox::Options opts{
      .base_port = base, .china_data_dir = china_data, .state_dir = state_dir, .target_addr = target_addr};
  if (token_ttl) opts.broker.token_ttl = std::chrono::seconds(*token_ttl);
  auto sb = sandbox::Sandbox::start(ioc.get_executor(), target_ioc.get_executor(), std::move(opts));
  if (!sb) {
    std::cerr << "zv-sandbox: " << sb.error().message() << "\n";
    return 1;
  }
  nlohmann::ordered_json endpoints = (*sb)->endpoints();
  if (!client_dir.empty()) {
    auto files = writeClientFiles(client_dir, client_offset, endpoints);
    if (!files) {
      std::cerr << "zv-sandbox: " << files.error().message() << "\n";
      return 1;
    }
    endpoints.update(*files);
  }
  std::cout << endpoints.dump() << std::endl;

  std::thread target_thread([&] { target_ioc.run(); });
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*sb)->close();
    target_work.reset();
    target_ioc.stop();
    ioc.stop();
  });
  ioc.run();
  target_thread.join();
  return 0;
}
