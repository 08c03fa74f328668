// zv-sandbox: plays, on loopback, the outside services the client needs, and
// prints one JSON line naming every endpoint it serves.
//
//   zv-sandbox [--port N] [--client-dir DIR] [--client-port-offset N]
//
// --port N: the first port to use (services take consecutive ports);
//   default: ports the system picks.
// --client-dir DIR: also write DIR/settings.json and DIR/zorvane-client.json
//   for a client wired to this sandbox (run it with ZORVANE_SETTINGS set to
//   the first and -c pointing at the second).
#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/control/http_server.h"
#include "runtime/log.h"
#include "sandbox/broker.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

[[noreturn]] void usage(const std::string& msg) {
  std::cerr << "zv-sandbox: " << msg << "\n"
            << "usage: zv-sandbox [--port N] [--client-dir DIR] [--client-port-offset N]\n";
  std::exit(2);
}

std::string listenAddr(int base, int index) {
  return "127.0.0.1:" + std::to_string(base == 0 ? 0 : base + index);
}

}  // namespace

int main(int argc, char** argv) {
  int base = 0;
  std::string client_dir;
  int client_offset = 0;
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
      } else {
        usage("unknown argument " + a);
      }
    } catch (const std::logic_error&) {
      usage("bad number for " + a);
    }
  }
  if (base < 0 || base > 65000) usage("--port out of range");

  asio::io_context ioc(1);
  auto ex = ioc.get_executor();

  sandbox::Broker broker;
  auto broker_ln = TcpListener::listen(ex, listenAddr(base, 0));
  if (!broker_ln) {
    std::cerr << "zv-sandbox: broker: " << broker_ln.error().message() << "\n";
    return 1;
  }
  std::string broker_url = "http://" + (*broker_ln)->address();
  HttpServer broker_srv(ex, broker.handler(), {});
  asio::co_spawn(ex, broker_srv.serve(std::move(*broker_ln)), asio::detached);

  nlohmann::ordered_json endpoints;
  endpoints["broker"] = broker_url;

  if (!client_dir.empty()) {
    fs::create_directories(client_dir);
    nlohmann::ordered_json s;
    s["port_offset"] = std::to_string(client_offset);
    auto settings_path = fs::absolute(fs::path(client_dir) / "settings.json");
    if (auto r = writeFileAtomic(settings_path, s.dump(2) + "\n", 0600); !r) {
      std::cerr << "zv-sandbox: " << r.error().message() << "\n";
      return 1;
    }
    // An existing client configuration keeps its state (device, credentials);
    // only the sandbox's addresses are set.
    auto cfg_path = fs::absolute(fs::path(client_dir) / kConfigFileName);
    Config cfg;
    if (std::ifstream in(cfg_path); in) {
      std::stringstream ss;
      ss << in.rdbuf();
      (void)decodeConfig(ss.str(), cfg);
    }
    if (cfg.BrokerURL != broker_url) {
      cfg.BrokerURL = broker_url;
      cfg.UID = 0;  // credentials belong to the broker that issued them
      cfg.Secret.clear();
    }
    if (auto r = writeConfigFile(cfg_path, cfg); !r) {
      std::cerr << "zv-sandbox: " << r.error().message() << "\n";
      return 1;
    }
    endpoints["client_settings"] = settings_path.string();
    endpoints["client_config"] = cfg_path.string();
  }
  std::cout << endpoints.dump() << std::endl;

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    broker_srv.close();
    ioc.stop();
  });
  ioc.run();
  return 0;
}
