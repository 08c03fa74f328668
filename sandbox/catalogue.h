// The sandbox account backend's node catalogue: countries with their flags
// and the nodes an account may use, the dynamic preparation of nodes at
// connect time, and the presence and connection reports the client sends,
// recorded for the tests to read.
//
// The lines that carry traffic are the sandbox's real VMess servers, handed
// in with setVMessNodes. Around them the catalogue lists the cases a client
// must handle: a full node, a VIP-only node, an unhealthy node, a heavily
// loaded node, a test line, an ingress-only line the client must drop, a
// node on a closed loopback port, a dynamic node and an endpoint-on-connect
// VIP node, dynamic lines whose preparation hands out a REALITY route (one
// through a working relay, one through a relay that prefers the hybrid key
// share, one whose route names another key and one whose relay is gone),
// MCP/1 lines whose preparation hands out a lease (one through the MCP/1
// endpoint, one whose endpoint is gone but which offers a standby REALITY
// route, and two reaching an MCP/1 endpoint only through Encrypted Client
// Hello: one whose lease carries the current configuration list and one
// whose lease carries a list gone stale; and, switched on by the tests, an
// ingress-only one),
// and (switched on by the tests) a decoy that accepts TCP but
// speaks no VMess, which automatic choice prefers, so that a connect must
// fall back to an alternate line of the same country.
//
// Credentials are sealed under the account's access token the way the
// client opens them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control/http.h"

namespace zv::sandbox {

struct VMessNode {
  std::string name;
  std::string address;
  int port = 0;
  std::string uuid;
  bool tls = true;
  std::string sni;
  std::string network = "tcp";
};

// Reads the sandbox's endpoint-line form of VMess nodes (objects with
// address or server or host, port, uuid or id, tls, sni or server_name,
// network, name).
std::vector<VMessNode> parseVMessNodes(const nlohmann::json& list);

// Product numbers of the fixed lines.
inline constexpr int kFirstVMessProduct = 101;
inline constexpr int kDecoyProduct = 150;
inline constexpr int kClosedProduct = 202;
inline constexpr int kFullProduct = 203;
inline constexpr int kVIPProduct = 204;
inline constexpr int kUnhealthyProduct = 205;
inline constexpr int kHeavyProduct = 206;
inline constexpr int kTestProduct = 207;
inline constexpr int kIngressProduct = 208;
inline constexpr int kDynamicProduct = 301;
inline constexpr int kOnConnectProduct = 302;
// The REALITY lines: dynamic, in Singapore, behind the first TLS VMess node.
inline constexpr int kRealityProduct = 311;
inline constexpr int kRealityHybridProduct = 312;
inline constexpr int kRealityWrongKeyProduct = 313;
inline constexpr int kRealityDeadProduct = 314;
// The MCP/1 lines: dynamic, in Singapore; preparing one hands out an MCP/1
// lease. The first reaches the sandbox's MCP/1 endpoint; the second names an
// endpoint on a closed port and offers a standby REALITY route.
inline constexpr int kMCPProduct = 321;
inline constexpr int kMCPStandbyProduct = 322;
// The MCP/1 lines behind the ECH front: the lease of the first carries the
// front's configuration list, that of the second a list gone stale.
inline constexpr int kMCPECHProduct = 323;
inline constexpr int kMCPECHStaleProduct = 324;
// An ingress-only MCP/1 line on the working endpoint, listed only while the
// tests switch it on (automatic choice then keeps to ingress lines).
inline constexpr int kMCPIngressProduct = 325;
inline constexpr const char* kMCPTestNode = "mcp-sg-1";
inline constexpr const char* kTestLine = "f02";

class Catalogue {
 public:
  struct Account {
    std::string email;
    std::string token;
    bool vip = false;
    bool has_time = true;
  };

  void setVMessNodes(std::vector<VMessNode> nodes);
  // The REALITY relays behind the REALITY lines, in the endpoint-line form
  // (addr, public_key, short_id, server_name, uuid): relay serves the
  // working, wrong-key and dead lines, hybrid the hybrid one. Null: the
  // lines it serves are not listed.
  void setRealityRelays(nlohmann::json relay, nlohmann::json hybrid);
  // The MCP/1 endpoint behind the MCP/1 lines ("https://host:port"), the
  // CA certificate its leases carry, and where the grant of every lease
  // handed out goes (the endpoint's grant set). Empty url: the lines are
  // not listed.
  using GrantSink = std::function<void(const std::string& grant, std::int64_t expiry)>;
  void setMCPEndpoint(std::string url, std::string caPEM, GrantSink grants);
  // The MCP/1 endpoint behind the ECH front ("https://name:port", the name
  // hidden inside the sealed hello) and the configuration lists the leases
  // of the ECH lines carry (base64), current and stale. Its grants go to
  // the same sink. Empty url: the lines are not listed.
  void setMCPECHEndpoint(std::string url, std::string list, std::string staleList);
  // addr: where the decoy points ("host:port"); empty: the backend's own
  // port on loopback.
  void setDecoy(bool on, std::string addr = "");
  // Lists the ingress-only MCP/1 line.
  void setMCPIngress(bool on);
  // How long a dynamic node takes to become ready (0: at once).
  void setPrepareDelay(std::chrono::milliseconds d);
  // Refuses connection reports (an error answer, nothing recorded), as a
  // backend that cannot take them does.
  void setRefuseReports(bool on);

  // Answers "node?", "nodes/connect", "nodes/connect/status?",
  // "nodes/mcp/lease", "node/heartbeat", "node/leave" and
  // "node/connection_result" (path relative to "/api/", without the
  // query); false for any other path. self is the backend's own
  // host:port (the decoy's address).
  bool serve(const std::string& path, const HttpRequest& req, const nlohmann::json& body, const Account& who,
             const std::string& self, HttpResponse& w);

  // Sandbox-only: POST /sandbox/catalogue (decoy, decoy_addr, prepare_ms,
  // refuse_reports, mcp_ingress, vmess_nodes)
  // and GET /sandbox/presence (every heartbeat, leave and connection
  // result in order).
  void serveControl(const HttpRequest& req, HttpResponse& w);
  nlohmann::ordered_json events() const;

  // The catalogue as an account sees it (the data of "node?").
  nlohmann::ordered_json countries(const Account& who, const std::string& self) const;

 private:
  struct Pending {
    int product = 0;
    std::string email;
    std::chrono::steady_clock::time_point ready;
  };
  nlohmann::ordered_json product(int id, const Account& who, const std::string& self) const;
  // fallback: the standby node of an MCP/1 line instead of the line.
  nlohmann::ordered_json prepared(int id, const Account& who, bool fallback = false) const;
  // A fresh MCP/1 lease of product id: its grant is registered with the
  // endpoint (mu_ held).
  nlohmann::ordered_json mcpLease(int id) const;
  // The endpoint the leases of MCP/1 line id name.
  std::string mcpEndpoint(int id) const;
  // The node behind the REALITY lines (the first TLS VMess node), or null.
  const VMessNode* realityNode() const;
  bool listed(int id) const;
  // The native routes a preparation of product id hands out (null for a
  // line without any).
  nlohmann::ordered_json nativeRoutes(int id, bool fallback = false) const;
  void record(nlohmann::ordered_json ev);

  mutable std::mutex mu_;
  std::vector<VMessNode> vmess_;
  nlohmann::json reality_, realityHybrid_;
  std::string mcp_url_, mcp_ca_;
  std::string mcp_ech_url_, mcp_ech_list_, mcp_ech_stale_list_;
  GrantSink mcp_grants_;
  mutable int next_grant_ = 1;
  bool decoy_ = false;
  bool mcp_ingress_ = false;
  std::string decoy_addr_;
  std::chrono::milliseconds prepare_delay_{1200};
  bool refuse_reports_ = false;
  std::map<std::string, Pending> pending_;
  std::vector<nlohmann::ordered_json> events_;
  int next_request_ = 1;
};

}  // namespace zv::sandbox
