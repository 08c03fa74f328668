/*
 * Finds the transport for a node's protocol name and dials through it, and turns a node record
 * into VMess client settings. The free Dial resolves the transport with For and hands the call on;
 * for the built-in transport the path runs through VMessTransport::Dial to DialVMess, which takes
 * its settings from VMessClientFor, adds the carrier and bind address, and connects. The registry
 * and the bind address are process-wide, each behind its own mutex, and neither lock is held while
 * a dial runs.
 */
#include "lib/node/node.h"

#include <map>
#include <mutex>

#include "protocol/mcp/ech.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::node {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Transport>, std::less<>> byProtocol;
  Registry() { byProtocol["vmess"] = std::make_shared<VMessTransport>(); }
};

// Built on first use, so code that runs during static initialisation can call Register too.
Registry& registry() {
  static Registry r;
  return r;
}

// Replaced whole under its lock, so a reader never sees half an address.
std::mutex bindMu;
std::optional<asio::ip::address> bindIP;

// A number from Extra as an alter id; vmess alter ids are 16-bit.
std::optional<int> alterIDFrom(const protocol::NodeDescriptor& n, const std::string& key) {
  auto v = n.extra_number(key);
  if (!v) return std::nullopt;
  // Out-of-range numbers are clamped, not rejected: -5 gives 0 and 70000 gives 65535. Both tests
  // come before the cast, so the value fits an int.
  if (!(*v > 0)) return 0;
  if (*v > 65535) return 65535;
  return static_cast<int>(*v);
}

}  // namespace

Result<std::shared_ptr<Transport>> For(std::string_view protocol) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byProtocol.find(protocol);
  if (it == r.byProtocol.end())
    return fail(format("node: no transport registered for protocol %q (plug one in)", protocol));
  // The caller gets its own reference, so a transport replaced by Register during a dial lives
  // until that dial ends.
  return it->second;
}

std::shared_ptr<Transport> Register(std::shared_ptr<Transport> t) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // For a new protocol operator[] makes a null slot, and the swap then hands that null back as
  // "nothing replaced".
  auto& slot = r.byProtocol[t->Protocol()];
  std::swap(slot, t);
  return t;
}

Task<Result<ConnPtr>> Dial(Context ctx, std::string destination, protocol::NodeDescriptor node) {
  auto t = For(node.Protocol);
  if (!t) co_return fail(t.error());
  co_return co_await (*t)->Dial(ctx, node, std::move(destination));
}

void SetBindIP(std::optional<asio::ip::address> ip) {
  std::lock_guard lock(bindMu);
  bindIP = ip;
}

std::optional<asio::ip::address> BindIP() {
  std::lock_guard lock(bindMu);
  return bindIP;
}

Task<Result<ConnPtr>> VMessTransport::Dial(Context ctx, protocol::NodeDescriptor node,
                                           std::string destination) {
  co_return co_await DialVMess(ctx, std::move(destination), nullptr, node);
}

Result<vmess::Client> VMessClientFor(const protocol::NodeDescriptor& node) {
  const std::string network = node.Network.empty() ? "tcp" : node.Network;
  if (network != "tcp") return fail(format("vmess transport: unsupported network %q (only tcp)", node.Network));
  if (node.UUID.empty()) return fail(format("vmess transport: node %q has no uuid", node.ID));

  vmess::Client c;
  c.uuid = node.UUID;
  // With both spellings present the second one, "alterid", wins; with neither, the client's
  // default stays.
  for (const char* key : {"alterID", "alterid"})
    if (auto a = alterIDFrom(node, key)) c.alter_id = *a;
  c.security = node.extra_string("security").value_or("");
  c.server = join_host_port(node.Address, std::to_string(node.Port));

  if (node.TLS) {
    vmess::TlsConfig tls;
    tls.min_version = vmess::TlsConfig::Version::tls12;
    tls.server_name = node.SNI;
    if (tls.server_name.empty()) {
      auto hp = split_host_port(c.server);
      if (hp) tls.server_name = hp->host;
    }
    if (auto ech = node.extra_string("ech_config_list"); ech && !ech->empty()) {
      auto list = mcp::DecodeECHConfigList(*ech);
      // A list that does not decode fails the whole call instead of dialling without ECH; an empty
      // string counts as no list.
      if (!list) return fail(Error::wrap("vmess transport: invalid ECH config", list.error()));
      // Encrypted Client Hello runs on TLS 1.3 only.
      tls.min_version = vmess::TlsConfig::Version::tls13;
      tls.ech_config_list = std::move(*list);
    }
    c.tls = std::move(tls);
  }
  return c;
}

Task<Result<ConnPtr>> DialVMess(Context ctx, std::string destination, DialFn dial, protocol::NodeDescriptor node) {
  auto c = VMessClientFor(node);
  if (!c) co_return fail(c.error());
  c->dial = std::move(dial);
  // Read once per dial, so SetBindIP affects later dials and not one already past this point.
  if (auto ip = BindIP()) c->local_ip = ip->to_string();
  co_return co_await c->Dial(ctx, std::move(destination));
}

}  // namespace zv::node
