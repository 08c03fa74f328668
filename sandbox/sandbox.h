// The whole sandbox wired together: broker, bridge with its exit, download
// target, rule mirror and control endpoint, each on its own loopback port.
// The program (main.cc) and the in-process tests start it the same way.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/control/http_server.h"
#include "sandbox/backend.h"
#include "sandbox/bridge.h"
#include "sandbox/broker.h"
#include "sandbox/control.h"
#include "sandbox/ech_front.h"
#include "sandbox/exit.h"
#include "sandbox/mcp.h"
#include "sandbox/mirror.h"
#include "sandbox/nodes.h"
#include "sandbox/pki.h"
#include "sandbox/probe.h"
#include "sandbox/reality.h"
#include "sandbox/target.h"
#include "sandbox/tls_front.h"

namespace zv::sandbox {

inline constexpr std::string_view kExitHost = "exit-1.sandbox";
// A name the exit resolves to loopback, so that traffic for the download
// target can be routed through the relay (loopback itself always goes
// direct). Reserved top-level domain: never a public name.
inline constexpr std::string_view kTargetName = "target.sandbox.test";
// The ECH front's names: the real one only ever inside the sealed hello.
inline constexpr std::string_view kEchServerName = "ech-node.sandbox.test";
inline constexpr std::string_view kEchPublicName = "ech-cover.sandbox.localhost";
// The MCP/1 endpoint behind ECH: its real name (one the client resolves to
// loopback, so only the sealed hello names it) and the public name its
// front's configurations carry, which shares no part with it.
inline constexpr std::string_view kMcpEchServerName = "localhost";
inline constexpr std::string_view kMcpEchPublicName = "mcp-cover.sandbox.test";
// The account backend's root and the labels of its other hosts.
inline constexpr std::string_view kAPIRoot = "sandbox.localhost";
inline constexpr std::string_view kAPIGatewayLabel = "gw";
inline constexpr std::string_view kAPILambdaLabel = "lambda";
// The rule mirror's HTTPS name (under .localhost, which libcurl resolves to
// loopback).
inline constexpr std::string_view kMirrorName = "mirror.sandbox.localhost";
// The server name the REALITY relay serves; a name its fallback site (the
// mirror's HTTPS front) holds a certificate for.
inline constexpr std::string_view kRealityServerName = "reality.sandbox.test";

class Sandbox {
 public:
  struct Options {
    // First port; the services take consecutive ports from it (broker,
    // bridge, target, mirror, control, backend, HTTPS probe, HTTP probe,
    // HTTPS backend, HTTPS mirror). 0: ports the system picks.
    int base_port = 0;
    std::string china_data_dir;
    std::string exit_host = std::string(kExitHost);
    Broker::Options broker;
    LogFn log;  // empty: the process log
    // Folder of the sandbox's files (ca.pem, cert.pem, key.pem). Empty: a
    // temporary folder removed on close.
    std::string state_dir;
    // Where the HTTP target listens (host:port); empty: its place in the
    // port series. A test that needs a web port (443) gives one in a
    // network namespace of its own.
    std::string target_addr;
    // The v2ray binary of the VMess nodes; empty: no nodes.
    std::string v2ray = findV2ray();
  };

  // Opens every listener and starts serving: the target on target_ex (it may
  // be the same executor; a thread of its own keeps bulk downloads off the
  // relay's thread), everything else on ex.
  static Result<std::unique_ptr<Sandbox>> start(Executor ex, Executor target_ex, Options opts);
  ~Sandbox();

  // Closes every listener and connection. Thread-safe, idempotent.
  void close();

  // The endpoint line: broker, bridge, exit_host, target, target_name,
  // mirror_domains, mirror_ips (HTTPS), mirror_domains_plain,
  // mirror_ips_plain, control, api (the account backend's API URL),
  // ca_file (the PEM file of the sandbox's CA, which signs every TLS service),
  // probe_ip_url, probe_204_url (HTTPS), test_ip_addr (plain HTTP host:port),
  // vmess_nodes (id, address, port, uuid, security, tls, server_name),
  // reality (addr, public_key, short_id, server_name, uuid) and
  // reality_hybrid (the same for the relay preferring X25519MLKEM768),
  // mcp (url, plain_only: the MCP/1 endpoint), mcp_ech (url, address,
  // server_name, public_name, lines: the MCP/1 endpoint behind its ECH
  // front and the lines whose leases lead there).
  nlohmann::ordered_json endpoints() const;

  Broker& broker() { return broker_; }
  Exit& exit() { return *exit_; }
  Bridge& bridge() { return *bridge_; }
  Target& target() { return *target_; }
  Mirror& mirror() { return *mirror_; }
  Control& control() { return control_; }
  Backend& backend() { return *backend_; }
  const Pki& pki() const { return pki_; }
  Probe& probe() { return *probe_; }
  VMessNodes& vmess_nodes() { return *nodes_; }
  RealityRelay& reality() { return *reality_; }
  RealityRelay& reality_hybrid() { return *reality_hybrid_; }
  McpEndpoint& mcp() { return *mcp_; }
  const std::string& state_dir() const { return state_dir_; }

 private:
  explicit Sandbox(Options opts);

  Options opts_;
  Broker broker_;
  Control control_;
  std::unique_ptr<Exit> exit_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Target> target_;
  std::unique_ptr<Mirror> mirror_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<HttpServer> broker_srv_, mirror_srv_, control_srv_, backend_srv_, support_srv_;
  nlohmann::ordered_json endpoints_;
  Pki pki_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<VMessNodes> nodes_;
  // The account backend over HTTPS, and its reachability switches by host.
  std::unique_ptr<TlsFront> api_front_;
  std::unique_ptr<TlsFront> mirror_front_;
  std::unique_ptr<RealityRelay> reality_, reality_hybrid_;
  std::unique_ptr<EchFront> ech_front_, ech_front_stale_;
  std::unique_ptr<McpEndpoint> mcp_;
  // The MCP/1 endpoint in clear and the ECH front that ends TLS for it.
  std::unique_ptr<McpEndpoint> mcp_inner_;
  std::unique_ptr<EchFront> mcp_ech_front_;
  std::shared_ptr<std::atomic<bool>> api_primary_down_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> api_gateway_down_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> api_lambda_down_ = std::make_shared<std::atomic<bool>>(false);
  std::string state_dir_;
  bool remove_state_dir_ = false;
};

}  // namespace zv::sandbox
