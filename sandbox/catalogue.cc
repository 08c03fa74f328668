/*
 * Builds the node list a client sees and answers its connect, status, lease, heartbeat, leave and
 * result requests. Most lines are made up by product(), each showing one condition such as full,
 * locked or unreachable, while the VMess, REALITY and MCP lines point at endpoints handed in
 * through the setters. A connect request is answered at once or, with a delay set, parked in
 * pending_ until the client polls after the deadline. Configuration, pending requests and recorded
 * events share mu_, which the public methods take and the private helpers expect to be held.
 */
#include "sandbox/catalogue.h"

#include <openssl/rand.h>

#include "core/account/nodes.h"
#include "core/api/backend.h"
#include "core/control/envelope.h"
#include "runtime/format.h"

namespace zv::sandbox {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// These ids link a product's country_id to the country object that lists it in countries().
constexpr int kJapan = 1, kUSA = 2, kSingapore = 3;
// A loopback port nothing listens on: connects are refused at once.
constexpr int kClosedPort = 1;
// A well-formed REALITY public key (32 bytes, unpadded URL-safe base64) that
// no relay holds: the relays make fresh keys at every start.
constexpr const char* kStrangerKey = "Mult2PVLN3TCPL3iiyOxJbQHqM5Bjk--bqykzPX3nEs";

// The code travels inside the JSON envelope, so a refusal such as 400 is read from the body. Data
// is null unless the caller passes some.
void reply(HttpResponse& w, int code, std::string_view msg, ojson data = nullptr) {
  ojson env;
  env[backend::kKeyCode] = code;
  env[backend::kKeyMsg] = msg;
  env[backend::kKeyData] = std::move(data);
  writeJSON(w, env);
}

std::string flag(std::string_view fill, std::string_view extra = "") {
  return format(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20"><rect width="30" height="20" fill="#fff"/><circle cx="15" cy="10" r="6" fill="%s"/>%s</svg>)",
                fill, extra);
}

std::string randomUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string h = hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // 16 random bytes give 32 hex digits, cut here into groups of 8, 4, 4, 4 and 12. The version and
  // variant bits are not set, so the result has the shape of a UUID only.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Node uuids are sealed with the account's token before they go out. If sealing fails the uuid is
// empty, the same value an account without access sees.
std::string sealed(const std::string& uuid, const std::string& token) {
  auto s = sealNodeUUID(uuid, token);
  return s ? *s : std::string();
}

// Returns the first key that holds a string, so order matters and other types are passed over:
// {"address": 5, "server": "a"} gives "a" for address, server. An empty string counts as found and
// ends the search.
std::string textOf(const json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = j.find(k); it != j.end() && it->is_string()) return it->get<std::string>();
  return "";
}

// Accepts numbers and numeric strings, so 7 and "7" both give 7. A missing key, a boolean, null,
// or text that does not start with a number or overflows gives 0, which callers treat as absent or
// invalid.
std::int64_t intOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Reads a node list leniently: several spellings are accepted for address, uuid and server name.
// Anything but an array gives an empty list, and entries that are not objects are dropped without
// an error.
std::vector<VMessNode> parseVMessNodes(const json& list) {
  std::vector<VMessNode> out;
  if (!list.is_array()) return out;
  for (const auto& j : list) {
    if (!j.is_object()) continue;
    VMessNode n;
    n.name = textOf(j, {"name"});
    n.address = textOf(j, {"address", "server", "host"});
    n.port = static_cast<int>(intOf(j, "port"));
    n.uuid = textOf(j, {"uuid", "id"});
    // Takes true, 1 or "1" as on; any other value turns TLS off. Without the key the default of
    // VMessNode stays.
    if (auto it = j.find("tls"); it != j.end()) n.tls = it->is_boolean() ? it->get<bool>() : intOf(j, "tls") == 1;
    n.sni = textOf(j, {"sni", "server_name"});
    if (std::string net = textOf(j, {"network"}); !net.empty()) n.network = net;
    if (n.address.empty()) {
      // "host:port" in one field.
      std::string addr = textOf(j, {"addr", "endpoint"});
      // Splits at the last colon, so "[::1]:443" gives "[::1]" and 443. The port found here
      // replaces one read from the port field.
      if (auto c = addr.rfind(':'); c != std::string::npos) {
        n.address = addr.substr(0, c);
        n.port = std::atoi(addr.c_str() + c + 1);
      }
    }
    // A node needs an address, a positive port and a uuid to be kept, so the product and
    // preparation code need not check for them.
    if (!n.address.empty() && n.port > 0 && !n.uuid.empty()) out.push_back(std::move(n));
  }
  return out;
}

void Catalogue::setVMessNodes(std::vector<VMessNode> nodes) {
  std::lock_guard lock(mu_);
  vmess_ = std::move(nodes);
}

void Catalogue::setRealityRelays(json relay, json hybrid) {
  std::lock_guard lock(mu_);
  // Anything but an object is stored as null, so is_object() later tells whether a relay is
  // configured. listed() relies on this.
  reality_ = relay.is_object() ? std::move(relay) : json();
  realityHybrid_ = hybrid.is_object() ? std::move(hybrid) : json();
}

void Catalogue::setMCPEndpoint(std::string url, std::string caPEM, GrantSink grants) {
  std::lock_guard lock(mu_);
  mcp_url_ = std::move(url);
  mcp_ca_ = std::move(caPEM);
  mcp_grants_ = std::move(grants);
}

void Catalogue::setMCPECHEndpoint(std::string url, std::string list, std::string staleList) {
  std::lock_guard lock(mu_);
  mcp_ech_url_ = std::move(url);
  mcp_ech_list_ = std::move(list);
  mcp_ech_stale_list_ = std::move(staleList);
}

namespace {

bool isMCP(int id) {
  return id == kMCPProduct || id == kMCPStandbyProduct || id == kMCPECHProduct || id == kMCPECHStaleProduct ||
         id == kMCPIngressProduct;
}

// "https://host:port" into host and port.
std::pair<std::string, int> urlHostPort(const std::string& url) {
  std::string rest = url.starts_with("https://") ? url.substr(8) : url;
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  auto c = rest.rfind(':');
  if (c == std::string::npos) return {rest, 443};
  return {rest.substr(0, c), std::atoi(rest.c_str() + c + 1)};
}

}  // namespace

// mu_ held.
std::string Catalogue::mcpEndpoint(int id) const {
  if (id == kMCPECHProduct || id == kMCPECHStaleProduct) return mcp_ech_url_;
  if (id != kMCPStandbyProduct) return mcp_url_;
  // Nothing listens there: the client must turn to the standby route.
  return "https://127.0.0.1:" + std::to_string(kClosedPort);
}

// Every call issues a new grant, numbered by next_grant_, that expires in 3600 seconds. It must
// run with mu_ held. The sink is told of the grant before the reply is built, so the grant is
// announced before the client can present it. The sink runs under the lock too, so it should not
// call back into the catalogue.
ojson Catalogue::mcpLease(int id) const {
  const std::int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  std::string grant = format("mcp-grant-%d-%d", id, next_grant_++);
  if (mcp_grants_) mcp_grants_(grant, expiry);
  ojson m;
  m["endpoint"] = mcpEndpoint(id);
  m["grant"] = grant;
  m["expires"] = expiry;
  m["test_node"] = kMCPTestNode;
  m["ca_pem"] = mcp_ca_;
  if (id == kMCPECHProduct) m["ech_config_list"] = mcp_ech_list_;
  if (id == kMCPECHStaleProduct) m["ech_config_list"] = mcp_ech_stale_list_;
  if (id == kMCPStandbyProduct) m["fallback_available"] = true;
  return m;
}

// mu_ held.
const VMessNode* Catalogue::realityNode() const {
  // The first node with TLS over plain tcp wins. The REALITY and MCP lines borrow its address, so
  // without such a node none of them is listed.
  for (const auto& n : vmess_)
    if (n.tls && n.network == "tcp") return &n;
  return nullptr;
}

// mu_ held.
bool Catalogue::listed(int id) const {
  // Decides whether a line can work with what has been configured, and serves both the list and
  // the connect checks. The dead line still needs a relay because only its address is replaced;
  // the other fields are the relay's own. The standby line needs both an MCP endpoint and a relay,
  // since its fallback answers with the REALITY route.
  switch (id) {
    case kRealityProduct:
    case kRealityWrongKeyProduct:
    case kRealityDeadProduct:
      return realityNode() && reality_.is_object();
    case kRealityHybridProduct:
      return realityNode() && realityHybrid_.is_object();
    case kMCPProduct:
      return realityNode() && !mcp_url_.empty();
    case kMCPIngressProduct:
      return realityNode() && !mcp_url_.empty() && mcp_ingress_;
    case kMCPStandbyProduct:
      return realityNode() && !mcp_url_.empty() && reality_.is_object();
    case kMCPECHProduct:
    case kMCPECHStaleProduct:
      return realityNode() && !mcp_ech_url_.empty();
    default:
      return false;
  }
}

// mu_ held.
ojson Catalogue::nativeRoutes(int id, bool fallback) const {
  if (!listed(id)) return nullptr;
  // An MCP line normally answers with a lease. Only with fallback set, which serve() allows for
  // the standby line alone, does it go on to the REALITY relay below.
  if (isMCP(id) && !fallback) return ojson{{"mcp", mcpLease(id)}};
  const json& relay = id == kRealityHybridProduct ? realityHybrid_ : reality_;
  std::string addr = textOf(relay, {"addr"});
  std::string key = textOf(relay, {"public_key"});
  if (id == kRealityWrongKeyProduct) key = kStrangerKey;
  // Nothing listens there: every dial through the route is refused.
  if (id == kRealityDeadProduct) addr = "127.0.0.1:" + std::to_string(kClosedPort);
  const auto c = addr.rfind(':');
  ojson r;
  r["address"] = addr.substr(0, c == std::string::npos ? 0 : c);
  r["port"] = c == std::string::npos ? 0 : std::atoi(addr.c_str() + c + 1);
  r["server_name"] = textOf(relay, {"server_name"});
  r["uuid"] = textOf(relay, {"uuid"});
  r["public_key"] = key;
  r["short_id"] = textOf(relay, {"short_id"});
  return ojson{{"reality", std::move(r)}};
}

void Catalogue::setDecoy(bool on, std::string addr) {
  std::lock_guard lock(mu_);
  // The address is replaced along with the switch, so turning the decoy on without one falls back
  // to the backend's own address in product().
  decoy_ = on;
  decoy_addr_ = std::move(addr);
}

void Catalogue::setMCPIngress(bool on) {
  std::lock_guard lock(mu_);
  mcp_ingress_ = on;
}

void Catalogue::setPrepareDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  prepare_delay_ = d;
}

void Catalogue::setRefuseReports(bool on) {
  std::lock_guard lock(mu_);
  refuse_reports_ = on;
}

// mu_ held.
ojson Catalogue::product(int id, const Account& who, const std::string& self) const {
  // Either VIP status or remaining time opens the ordinary lines. The fields below are defaults
  // for a line on the closed port with a random uuid; the branches after them overwrite what makes
  // each line differ.
  const bool access = who.vip || who.has_time;
  ojson p;
  p["id"] = id;
  p["name"] = "";
  p["protocol"] = "vmess";
  p["server"] = "127.0.0.1";
  p["server_port"] = kClosedPort;
  p["country_id"] = kJapan;
  p["uuid"] = access ? sealed(randomUUID(), who.token) : "";
  p["network_type"] = "tcp";
  p["server_name"] = "node.sandbox.test";
  p["alpn"] = "http/1.1";
  p["tls"] = 1;
  p["is_vip"] = 0;
  p["weight"] = id;
  p["status"] = 1;
  p["available"] = access ? 1 : 0;
  p["lock"] = "";
  p["dynamic"] = 0;
  p["online"] = 2;
  p["max_connections"] = 200;
  p["load"] = 30;
  p["connection_success_rate"] = 97;

  // Configured nodes take consecutive ids: with three nodes, kFirstVMessProduct to
  // kFirstVMessProduct + 2. This range is tested before the switch, so a fixed product id falling
  // inside it would be hidden once enough nodes are set.
  if (id >= kFirstVMessProduct && id < kFirstVMessProduct + static_cast<int>(vmess_.size())) {
    const auto& n = vmess_[id - kFirstVMessProduct];
    const int k = id - kFirstVMessProduct + 1;
    // An unnamed node is numbered from 1 with two digits, so the first one ends in 01 and the
    // tenth in 10.
    p["name"] = n.name.empty() ? std::string("东京 ") + (k < 10 ? "0" : "") + std::to_string(k) : n.name;
    p["server"] = n.address;
    p["server_port"] = n.port;
    p["uuid"] = access ? sealed(n.uuid, who.token) : "";
    p["network_type"] = n.network;
    p["server_name"] = n.sni;
    p["tls"] = n.tls ? 1 : 0;
    // Below the decoy's 100: automatic choice prefers the decoy.
    p["connection_success_rate"] = 90;
    p["load"] = 20 + 5 * (id - kFirstVMessProduct);
    return p;
  }
  switch (id) {
    case kDecoyProduct: {
      // The backend's own port on loopback: it accepts TCP and speaks HTTP,
      // never VMess. (The Host header may carry a name the client's
      // resolver does not know.)
      const std::string& at = decoy_addr_.empty() ? self : decoy_addr_;
      auto c = at.rfind(':');
      p["name"] = "东京 优选";
      p["server"] = decoy_addr_.empty() || c == std::string::npos ? std::string("127.0.0.1") : at.substr(0, c);
      p["server_port"] = c == std::string::npos ? 0 : std::atoi(at.c_str() + c + 1);
      p["connection_success_rate"] = 100;
      p["load"] = 5;
      break;
    }
    case kClosedProduct:
      p["name"] = "东京 维护中入口";
      p["connection_success_rate"] = 100;
      break;
    case kFullProduct:
      p["name"] = "东京 满载";
      p["load"] = 100;
      break;
    case kTestProduct:
      p["name"] = "东京 F-02 测试";
      p["test_node"] = kTestLine;
      break;
    case kDynamicProduct:
      p["name"] = "大阪 动态";
      p["uuid"] = "";
      p["dynamic"] = 1;
      // Without configured nodes the line keeps the closed loopback port from the defaults.
      if (!vmess_.empty()) {
        p["server"] = vmess_.back().address;
        p["server_port"] = vmess_.back().port;
      }
      break;
    case kVIPProduct:
      p["country_id"] = kUSA;
      p["name"] = "洛杉矶 VIP";
      p["is_vip"] = 1;
      // Remaining time is not enough here, so the uuid, availability and lock from the defaults
      // are decided again by VIP status alone.
      p["uuid"] = who.vip ? sealed(randomUUID(), who.token) : "";
      p["available"] = who.vip ? 1 : 0;
      p["lock"] = who.vip ? "" : "vip";
      break;
    case kUnhealthyProduct:
      p["country_id"] = kUSA;
      p["name"] = "纽约 故障";
      p["lock"] = "unhealthy";
      p["status"] = 0;
      break;
    case kHeavyProduct:
      p["country_id"] = kUSA;
      p["name"] = "西雅图 繁忙";
      p["load"] = 95;
      p["max_connections"] = nullptr;
      break;
    case kIngressProduct:
      p["country_id"] = kUSA;
      p["name"] = "圣何塞 入口";
      p["ingress_only"] = true;
      break;
    case kRealityProduct:
    case kRealityHybridProduct:
    case kRealityWrongKeyProduct:
    case kRealityDeadProduct: {
      p["country_id"] = kSingapore;
      p["name"] = id == kRealityProduct         ? "新加坡 REALITY"
                  : id == kRealityHybridProduct ? "新加坡 REALITY 混合密钥"
                  : id == kRealityWrongKeyProduct ? "新加坡 REALITY 错误公钥"
                                                  : "新加坡 REALITY 中继离线";
      // The list carries no uuid for these lines; with dynamic set, the client gets one from the
      // connect request, filled in by prepared().
      p["uuid"] = "";
      p["dynamic"] = 1;
      if (const VMessNode* n = realityNode()) {
        p["server"] = n->address;
        p["server_port"] = n->port;
        p["server_name"] = n->sni;
      }
      // Behind every other line in automatic choice.
      p["connection_success_rate"] = 80;
      p["load"] = 40;
      break;
    }
    case kMCPProduct:
    case kMCPStandbyProduct:
    case kMCPECHProduct:
    case kMCPECHStaleProduct:
    case kMCPIngressProduct: {
      p["country_id"] = kSingapore;
      p["name"] = id == kMCPProduct          ? "新加坡 MCP/1"
                  : id == kMCPStandbyProduct ? "新加坡 MCP/1 备用线路"
                  : id == kMCPECHProduct     ? "新加坡 MCP/1 ECH"
                  : id == kMCPECHStaleProduct ? "新加坡 MCP/1 ECH 过期配置"
                                              : "新加坡 MCP/1 入口";
      if (id == kMCPIngressProduct) p["ingress_only"] = true;
      p["uuid"] = "";
      p["dynamic"] = 1;
      p["transport_protocol"] = "mcp";
      // Uses the same endpoint as the lease, so the listed address and the one the client later
      // connects to agree.
      auto [host, port] = urlHostPort(mcpEndpoint(id));
      p["server"] = host;
      p["server_port"] = port;
      p["tls"] = 1;
      // Behind every other line in automatic choice.
      p["connection_success_rate"] = 80;
      p["load"] = 40;
      break;
    }
    case kOnConnectProduct:
      p["country_id"] = kUSA;
      p["name"] = "硅谷 VIP 即连";
      p["is_vip"] = 1;
      p["dynamic"] = 1;
      // The listing gives no address at all: server is empty, port is 0, and load and success rate
      // are null. The address appears only in the answer to a connect request.
      p["endpoint_on_connect"] = true;
      p["server"] = "";
      p["server_port"] = 0;
      p["uuid"] = "";
      p["available"] = who.vip ? 1 : 0;
      p["lock"] = who.vip ? "" : "vip";
      p["load"] = nullptr;
      p["connection_success_rate"] = nullptr;
      break;
    default:
      p["country_id"] = kSingapore;
      p["name"] = "新加坡 故障";
      p["lock"] = "unhealthy";
      break;
  }
  return p;
}

// Takes mu_ itself and holds it while product() and listed() run, as both need it.
ojson Catalogue::countries(const Account& who, const std::string& self) const {
  std::lock_guard lock(mu_);
  ojson jp{{"id", kJapan}, {"name", "日本"}, {"name_en", "Japan"}, {"code", "JP"}, {"flag_svg", flag("#bc002d")},
           {"weight", 10}, {"nodes", ojson::array()}};
  // The page must show this flag as a picture, never run what it carries.
  ojson us{{"id", kUSA},
           {"name", "美国"},
           {"name_en", "United States"},
           {"code", "US"},
           {"flag_svg", flag("#3c3b6e", "<script>window.__flagScriptRan = true;</script>")},
           {"weight", 20},
           {"nodes", ojson::array()}};
  ojson sg{{"id", kSingapore}, {"name", "新加坡"}, {"name_en", "Singapore"}, {"code", "SG"},
           {"flag_svg", flag("#ef3340")}, {"weight", 30}, {"nodes", ojson::array()}};
  if (decoy_) jp["nodes"].push_back(product(kDecoyProduct, who, self));
  for (std::size_t i = 0; i < vmess_.size(); ++i)
    jp["nodes"].push_back(product(kFirstVMessProduct + static_cast<int>(i), who, self));
  for (int id : {kClosedProduct, kFullProduct, kTestProduct, kDynamicProduct})
    jp["nodes"].push_back(product(id, who, self));
  for (int id : {kVIPProduct, kUnhealthyProduct, kHeavyProduct, kIngressProduct, kOnConnectProduct})
    us["nodes"].push_back(product(id, who, self));
  // 999 is meant to reach the default case of product(), which gives the unhealthy Singapore line.
  sg["nodes"].push_back(product(999, who, self));
  for (int id : {kRealityProduct, kRealityHybridProduct, kRealityWrongKeyProduct, kRealityDeadProduct, kMCPProduct,
                 kMCPStandbyProduct, kMCPECHProduct, kMCPECHStaleProduct, kMCPIngressProduct})
    if (listed(id)) sg["nodes"].push_back(product(id, who, self));
  // Sent out of weight order: the client sorts.
  return ojson::array({us, sg, jp});
}

// The node a preparation hands out (mu_ held).
ojson Catalogue::prepared(int id, const Account& who, bool fallback) const {
  // The dynamic line is listed on the last server's address, the REALITY
  // lines on the first TLS one's.
  const VMessNode* reality = listed(id) ? realityNode() : nullptr;
  // Callers must make sure vmess_ is not empty before this, as back() on an empty vector is
  // undefined. realityNode() is only asked for listed lines, so the dynamic and on-connect lines
  // use the last node.
  const auto& n = reality ? *reality : vmess_.back();
  ojson p;
  p["id"] = id;
  // Takes the name from product() so that the prepared node and the listed one carry the same
  // name. The other two names are repeated here and must be kept equal to those in product().
  p["name"] = reality ? product(id, who, "")["name"].get<std::string>()
              : id == kDynamicProduct ? "大阪 动态"
                                      : "硅谷 VIP 即连";
  p["protocol"] = "vmess";
  p["server"] = n.address;
  p["server_port"] = n.port;
  p["uuid"] = sealed(n.uuid, who.token);
  p["network_type"] = n.network;
  p["server_name"] = n.sni;
  p["tls"] = n.tls ? 1 : 0;
  p["is_vip"] = id == kOnConnectProduct ? 1 : 0;
  p["dynamic"] = 1;
  // Replaces the VMess address set above with the MCP endpoint. On fallback the TLS node's address
  // stays, to match the REALITY route sent beside it.
  if (isMCP(id) && !fallback) {
    // The line itself: its node is the MCP/1 endpoint.
    auto [host, port] = urlHostPort(mcpEndpoint(id));
    p["server"] = host;
    p["server_port"] = port;
    p["transport_protocol"] = "mcp";
    if (id == kMCPIngressProduct) p["ingress_only"] = true;
  }
  return p;
}

void Catalogue::record(ojson ev) { events_.push_back(std::move(ev)); }

// Returns true once a reply has been written, refusals included, and false when the path is not
// one of the catalogue's, leaving w untouched for the caller.
bool Catalogue::serve(const std::string& path, const HttpRequest& req, const json& body, const Account& who,
                      const std::string& self, HttpResponse& w) {
  // Runs before the lock below because countries() locks mu_ itself. The constant ends in "?",
  // which the path passed in lacks, so it is added for the comparison.
  if (path + "?" == backend::kNodes) {
    reply(w, 200, "ok", countries(who, self));
    return true;
  }
  std::lock_guard lock(mu_);
  if (path == backend::kNodesConnect) {
    int id = static_cast<int>(intOf(body, "product_id"));
    // Only lines whose endpoint is handed out on demand can be prepared. Plain VMess lines already
    // carry theirs in the list and are refused.
    if (id != kDynamicProduct && id != kOnConnectProduct && !listed(id)) {
      reply(w, 400, "该线路无需准备");
      return true;
    }
    if (id == kOnConnectProduct && !who.vip) {
      reply(w, 400, "该节点仅限 VIP 会员使用");
      return true;
    }
    if (!who.vip && !who.has_time) {
      reply(w, 400, "您已经没有时长");
      return true;
    }
    if (vmess_.empty()) {
      reply(w, 400, "");  // the client supplies its own refusal text
      return true;
    }
    const bool fallback = intOf(body, "mcp_fallback") == 1;
    // The standby line is the only one with a second route, so a fallback request for any other is
    // refused rather than ignored.
    if (fallback && id != kMCPStandbyProduct) {
      reply(w, 400, "该线路没有备用线路");
      return true;
    }
    // Without a delay the client gets the node and its routes in this very answer and has nothing
    // to poll.
    if (prepare_delay_.count() == 0) {
      reply(w, 200, "ok",
            ojson{{"status", "success"},
                  {"node", prepared(id, who, fallback)},
                  {"native_routes", nativeRoutes(id, fallback)}});
      return true;
    }
    std::string rid = format("prep-%d", next_request_++);
    // The steady clock keeps the wait right when the system time is changed. The email is stored
    // so that another account cannot collect the result.
    pending_[rid] = Pending{id, who.email, std::chrono::steady_clock::now() + prepare_delay_};
    reply(w, 200, "ok", ojson{{"status", "pending"}, {"request_id", rid}, {"retry_after", 1}});
    return true;
  }
  if (path + "?" == backend::kNodesConnectStatus) {
    std::string rid = req.query_param("request_id");
    auto it = pending_.find(rid);
    // The id, the account, the product and native_routes=1 must all match. Each mismatch gets the
    // same answer, which does not tell whether the id exists for someone else.
    if (it == pending_.end() || it->second.email != who.email ||
        req.query_param("product_id") != std::to_string(it->second.product) || req.query_param("native_routes") != "1") {
      reply(w, 400, "准备请求不存在");
      return true;
    }
    if (std::chrono::steady_clock::now() < it->second.ready) {
      reply(w, 200, "ok", ojson{{"status", "pending"}, {"request_id", rid}, {"retry_after", 1}});
      return true;
    }
    // The product is copied out first because erase() invalidates the iterator. A finished request
    // can be collected once; polling again gets the refusal above.
    int id = it->second.product;
    pending_.erase(it);
    // Fallback is read from this poll, not remembered from the connect request, so the client must
    // repeat it here. For other lines it is ignored.
    const bool fallback = req.query_param("mcp_fallback") == "1" && id == kMCPStandbyProduct;
    reply(w, 200, "ok",
          ojson{{"status", "success"},
                {"node", prepared(id, who, fallback)},
                {"native_routes", nativeRoutes(id, fallback)}});
    return true;
  }
  if (path == backend::kNodesMCPLease) {
    int id = static_cast<int>(intOf(body, "product_id"));
    // Both tests are needed: listed() also accepts REALITY lines, which have no lease, and isMCP()
    // does not look at whether an endpoint is configured.
    if (!isMCP(id) || !listed(id)) {
      reply(w, 400, "沙盒没有这条 MCP/1 线路");
      return true;
    }
    reply(w, 200, "ok", mcpLease(id));
    return true;
  }
  if (path == backend::kNodeHeartbeat || path == backend::kNodeLeave) {
    std::int64_t node = intOf(body, "node_id");
    // A missing or unreadable node_id reads as 0 and is refused here, so presence events carry a
    // positive id.
    if (node <= 0) {
      reply(w, 400, "节点编号无效");
      return true;
    }
    record(ojson{{"kind", path == backend::kNodeHeartbeat ? "heartbeat" : "leave"},
                 {"email", who.email},
                 {"node_id", node}});
    reply(w, 200, "ok");
    return true;
  }
  if (path == backend::kNodeConnectionResult) {
    // A refused report is not recorded, so the event list shows only the reports that were
    // accepted.
    if (refuse_reports_) {
      reply(w, 500, "上报服务暂不可用");
      return true;
    }
    record(ojson{{"kind", "result"},
                 {"email", who.email},
                 {"node_id", intOf(body, "node_id")},
                 {"result", textOf(body, {"result"})},
                 {"diagnostic_id", textOf(body, {"diagnostic_id"})},
                 {"client_version", textOf(body, {"client_version"})},
                 {"duration_ms", intOf(body, "duration_ms")}});
    reply(w, 200, "ok");
    return true;
  }
  return false;
}

ojson Catalogue::events() const {
  std::lock_guard lock(mu_);
  ojson out = ojson::array();
  for (const auto& e : events_) out.push_back(e);
  return out;
}

// Reads the event list, or changes the switches given in the query or JSON body and answers the
// resulting state. Settings that are absent stay as they are, so a request without any just reads
// the state.
void Catalogue::serveControl(const HttpRequest& req, HttpResponse& w) {
  if (req.path == "/sandbox/presence") {
    reply(w, 200, "ok", ojson{{"events", events()}});
    return;
  }
  // An empty body counts as an empty object, and so does malformed or non-object JSON, so query
  // parameters still work beside it.
  json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (!body.is_object()) body = json::object();
  const std::string addr = req.query_param("decoy_addr").empty() ? textOf(body, {"decoy_addr"}) : req.query_param("decoy_addr");
  if (std::string d = req.query_param("decoy"); !d.empty()) setDecoy(d == "1", addr);
  // Body values are applied after the query, so they win when both are given. The address is the
  // exception: there the query comes first. It has an effect only together with the decoy switch.
  if (auto it = body.find("decoy"); it != body.end() && it->is_boolean()) setDecoy(it->get<bool>(), addr);
  if (std::string p = req.query_param("prepare_ms"); !p.empty())
    setPrepareDelay(std::chrono::milliseconds(std::atoi(p.c_str())));
  if (std::string r = req.query_param("refuse_reports"); !r.empty()) setRefuseReports(r == "1");
  if (auto it = body.find("refuse_reports"); it != body.end() && it->is_boolean()) setRefuseReports(it->get<bool>());
  if (auto it = body.find("mcp_ingress"); it != body.end() && it->is_boolean()) setMCPIngress(it->get<bool>());
  // Replaces the whole list; a value that is no array therefore empties it.
  if (auto it = body.find("vmess_nodes"); it != body.end()) setVMessNodes(parseVMessNodes(*it));
  // Locked only now because the setters above each take mu_ themselves. The answer is read after
  // all changes, so it shows their combined result.
  std::lock_guard lock(mu_);
  reply(w, 200, "ok",
        ojson{{"decoy", decoy_},
              {"vmess_nodes", static_cast<int>(vmess_.size())},
              {"prepare_ms", prepare_delay_.count()},
              {"refuse_reports", refuse_reports_},
              {"mcp_ingress", mcp_ingress_}});
}

}  // namespace zv::sandbox
