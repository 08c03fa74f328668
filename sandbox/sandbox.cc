/*
 * Builds a complete proxy test environment inside one process on loopback and hands it back as a
 * single owning object. `Sandbox::start` makes the certificates, starts the VMess nodes and their
 * fronts, then binds the listeners, because the addresses published in `endpoints_` and given to
 * dependent servers come from bound ports. Later parts lean on earlier ones: the REALITY relays
 * fall back to the mirror's HTTPS front, and the bridge asks the broker about tokens and passes
 * connections to the exit. The control server gets callbacks that read counters and flip failure
 * switches. The accept loops of the main servers are launched last, and `close` undoes it all.
 */
#include "sandbox/sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/tls13/key_share.h"
#include "runtime/format.h"

namespace zv::sandbox {

namespace {

std::string listen_addr(int base, int index) {
  return "127.0.0.1:" + std::to_string(base == 0 ? 0 : base + index);
}

// The error is wrapped with `what`, so a port already in use is reported with the server that
// wanted it.
Result<std::unique_ptr<TcpListener>> open_listener(Executor ex, int base, int index, std::string_view what) {
  auto ln = TcpListener::listen(std::move(ex), listen_addr(base, index));
  if (!ln) return fail(Error::wrap(what, ln.error()));
  return ln;
}

Result<void> write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // Closed before the check on purpose: buffered text may reach the disk only at the close, so a
  // full disk can show up in the stream state only afterwards.
  f.close();
  if (!f) return fail(Error(zv::format("sandbox: cannot write %s", p.string())));
  return {};
}

// Makes the CA and writes its files into the state folder (a fresh temporary
// one when none is named).
Result<void> make_pki(Pki& pki, std::string& dir, bool& remove_dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) {
    // mkdtemp replaces the X's in place, so it needs this writable string, and `dir` is taken from
    // it only after the call. `remove_dir` is set in this branch alone, so a folder named by the
    // caller is never deleted at shutdown.
    std::string tmpl = (fs::temp_directory_path() / "zv-sandbox-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error("sandbox: cannot make a state folder"));
    dir = tmpl;
    remove_dir = true;
  } else {
    std::error_code ec;
    // A folder that already exists is no error here, so a named state folder can be used again;
    // its three PEM files are then overwritten.
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(zv::format("sandbox: state folder %s: %s", dir, ec.message())));
  }
  pki = Pki::make();
  const fs::path d(dir);
  // The pairs hold pointers to the PEM strings inside `pki`, so `pki` must be filled before this
  // loop. The first failed write ends it.
  for (auto [name, text] : {std::pair{"ca.pem", &pki.ca_pem}, {"cert.pem", &pki.cert_pem}, {"key.pem", &pki.key_pem}})
    if (auto r = write_file(d / name, *text); !r) return r;
  std::error_code ec;
  fs::permissions(d / "key.pem", fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

// Standard base64 with padding, unlike the URL-safe text used for REALITY keys.
std::string base64(const tls13::Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8 and the
  // resize below drops the NUL.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

}  // namespace

// `broker_` is built from `opts_.broker`, not from the moved-from parameter, so `opts_` must be
// declared ahead of `broker_` in the class. The node list has to be complete by now, which is why
// `start` appends to it before constructing the object.
Sandbox::Sandbox(Options opts) : opts_(std::move(opts)), broker_(opts_.broker) {}

Sandbox::~Sandbox() { close(); }

// Each pointer is tested because `start` can give up halfway and destroy a Sandbox with only some
// of its servers; a server added to `start` needs its line here too.
void Sandbox::close() {
  if (broker_srv_) broker_srv_->close();
  if (mirror_srv_) mirror_srv_->close();
  if (control_srv_) control_srv_->close();
  if (backend_srv_) backend_srv_->close();
  if (support_srv_) support_srv_->close();
  if (api_front_) api_front_->close();
  if (mirror_front_) mirror_front_->close();
  if (bridge_) bridge_->close();
  if (target_) target_->close();
  if (probe_) probe_->close();
  if (nodes_) nodes_->close();
  if (reality_) reality_->close();
  if (reality_hybrid_) reality_hybrid_->close();
  if (mcp_) mcp_->close();
  if (mcp_ech_front_) mcp_ech_front_->close();
  if (mcp_inner_) mcp_inner_->close();
  if (ech_front_) ech_front_->close();
  if (ech_front_stale_) ech_front_stale_->close();
  // Comes after the nodes are closed, since they were given this folder as their working
  // directory. Clearing the flag keeps a second call, such as the destructor's after an explicit
  // close, from deleting the path again.
  if (remove_state_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(state_dir_, ec);
    remove_state_dir_ = false;
  }
}

// Any failing step returns at once and leaves cleanup to destructors: local objects and
// `dir_guard` until the Sandbox exists, the Sandbox's own destructor from then on. A new step that
// can fail should keep to this and hold what it creates in an owner.
Result<std::unique_ptr<Sandbox>> Sandbox::start(Executor ex, Executor target_ex, Options opts) {
  // The CA and the VMess nodes come first: the broker lists the nodes.
  Pki pki;
  // A copy, because `make_pki` writes the temporary folder's path into it when the option is
  // empty.
  std::string state_dir = opts.state_dir;
  bool remove_state_dir = false;
  if (auto r = make_pki(pki, state_dir, remove_state_dir); !r) return fail(r.error());
  // Covers the early returns before the Sandbox takes over the folder. It is declared ahead of the
  // nodes and fronts, so these are destroyed first and the folder goes after them. It is armed
  // only for a temporary folder.
  struct DirGuard {
    std::string dir;
    bool armed;
    ~DirGuard() {
      std::error_code ec;
      if (armed) std::filesystem::remove_all(dir, ec);
    }
  } dir_guard{state_dir, remove_state_dir};
  // Base 0 is passed on as 0 rather than as 10, which would ask for a real port. With base 18000
  // the nodes start from 18010.
  auto nodes = VMessNodes::start({.v2ray = opts.v2ray,
                                  .dir = state_dir,
                                  .base_port = opts.base_port == 0 ? 0 : opts.base_port + 10,
                                  .hosts = {std::string(kTargetName)},
                                  .log = opts.log});
  if (!nodes) return fail(nodes.error());
  // Must happen before `opts` is moved into the Sandbox, whose constructor builds the broker from
  // this list.
  for (auto& d : (*nodes)->descriptors()) opts.broker.nodes.push_back(d);
  // Encrypted Client Hello in front of the plain AES-128-GCM node: one line
  // with its front's current configuration list, and one (through a second
  // front, as lines are told apart by address) with a list gone stale.
  std::unique_ptr<EchFront> ech_front, ech_front_stale;
  for (const auto& n : (*nodes)->nodes()) {
    // If no node fits, both front pointers stay null; that is why the endpoint entry and the stats
    // further down test them.
    if (n.tls || n.security != "aes-128-gcm") continue;
    // With base 18000 the front with the current list gets 18022 and the stale one 18023.
    int index = 22;  // after the two REALITY relays
    for (const bool stale : {false, true}) {
      auto ln = open_listener(ex, opts.base_port, index++, "ech front");
      if (!ln) return fail(ln.error());
      auto front = EchFront::start(ex, pki, std::move(*ln),
                                   {.upstream = n.address + ":" + std::to_string(n.port),
                                    .public_name = std::string(kEchPublicName),
                                    .log = opts.log});
      if (!front) return fail(front.error());
      // Both fronts are started with the same options; the difference lies only in which list the
      // descriptor publishes. The stale line thus exercises a client holding an outdated
      // configuration against a working front.
      const auto& list = stale ? (*front)->stale_config_list() : (*front)->config_list();
      protocol::NodeDescriptor d = n.descriptor();
      d.ID = stale ? "vmess-ech-stale" : "vmess-ech";
      d.Name = stale ? "Sandbox VMess ECH (stale list)" : "Sandbox VMess ECH";
      // The descriptor starts as the plain node's and is then redirected: the port becomes the
      // front's, and TLS is turned on under the hidden server name. The front forwards to the
      // node's own address and port, given above as its upstream.
      d.Port = (*front)->port();
      d.TLS = true;
      d.SNI = std::string(kEchServerName);
      d.Extra["ech_config_list"] = base64(list);
      opts.broker.nodes.push_back(std::move(d));
      (stale ? ech_front_stale : ech_front) = std::move(*front);
    }
  }

  // `opts` is moved from here on, so the rest of the function reads `sb->opts_`.
  std::unique_ptr<Sandbox> sb(new Sandbox(std::move(opts)));
  const int base = sb->opts_.base_port;
  sb->pki_ = std::move(pki);
  sb->state_dir_ = state_dir;
  sb->remove_state_dir_ = remove_state_dir;
  // Disarmed only after `remove_state_dir_` is set: from this point a failing return destroys
  // `sb`, whose `close` removes the folder. Left armed, the guard would delete it at the end of a
  // successful start as well.
  dir_guard.armed = false;
  sb->nodes_ = std::move(*nodes);
  sb->ech_front_ = std::move(ech_front);
  sb->ech_front_stale_ = std::move(ech_front_stale);

  auto mirror = Mirror::load({.data_dir = sb->opts_.china_data_dir});
  if (!mirror) return fail(mirror.error());
  sb->mirror_ = std::move(*mirror);

  // Offsets from the base port are fixed and must not overlap: 0 to 9 are opened here, the nodes
  // start at 10, REALITY has 20 and 21, the ECH fronts 22 and 23, MCP 24 to 26 and the support
  // chat 27.
  auto broker_ln = open_listener(ex, base, 0, "broker");
  if (!broker_ln) return fail(broker_ln.error());
  auto bridge_ln = open_listener(ex, base, 1, "bridge");
  if (!bridge_ln) return fail(bridge_ln.error());
  const std::string& target_addr = sb->opts_.target_addr;
  // The target listens on its own executor, and an explicit address replaces the base port scheme
  // for it alone.
  auto target_ln = target_addr.empty() ? open_listener(target_ex, base, 2, "target")
                                       : TcpListener::listen(target_ex, target_addr);
  // Only the explicit address needs the wrap; `open_listener` has already put "target" on its own
  // error.
  if (!target_ln && !target_addr.empty()) return fail(Error::wrap("target", target_ln.error()));
  if (!target_ln) return fail(target_ln.error());
  auto mirror_ln = open_listener(ex, base, 3, "mirror");
  if (!mirror_ln) return fail(mirror_ln.error());
  auto control_ln = open_listener(ex, base, 4, "control");
  if (!control_ln) return fail(control_ln.error());
  auto backend_ln = open_listener(ex, base, 5, "backend");
  if (!backend_ln) return fail(backend_ln.error());
  auto probe_https_ln = open_listener(ex, base, 6, "probe");
  if (!probe_https_ln) return fail(probe_https_ln.error());
  auto probe_http_ln = open_listener(ex, base, 7, "probe");
  if (!probe_http_ln) return fail(probe_http_ln.error());
  auto api_tls_ln = open_listener(ex, base, 8, "backend");
  if (!api_tls_ln) return fail(api_tls_ln.error());
  auto mirror_tls_ln = open_listener(ex, base, 9, "mirror");
  if (!mirror_tls_ln) return fail(mirror_tls_ln.error());
  auto probe = Probe::start(ex, sb->pki_, std::move(*probe_https_ln), std::move(*probe_http_ln));
  if (!probe) return fail(probe.error());
  sb->probe_ = std::move(*probe);

  // A reference into the Sandbox, filled in as the servers come up, so an address goes in only
  // once its listener or front exists.
  auto& e = sb->endpoints_;
  e["broker"] = "http://" + (*broker_ln)->address();
  e["bridge"] = (*bridge_ln)->address();
  e["exit_host"] = sb->opts_.exit_host;
  e["target"] = "http://" + (*target_ln)->address();
  e["target_name"] = std::string(kTargetName);
  // The mirror over HTTPS, as the client's real sources are, under a name
  // the sandbox certificate covers; and in plain HTTP.
  {
    // The callback tells the front whether a requested name counts as down. It is constantly false
    // here, since the mirror's failures are switched on the mirror itself.
    auto front = TlsFront::start(ex, sb->pki_, std::move(*mirror_tls_ln), (*mirror_ln)->address(),
                                 [](const std::string&) { return false; });
    if (!front) return fail(front.error());
    sb->mirror_front_ = std::move(*front);
    const std::string mirror_url =
        "https://" + std::string(kMirrorName) + ":" + std::to_string(sb->mirror_front_->port());
    e["mirror_domains"] = mirror_url + std::string(kMirrorDomainsPath);
    e["mirror_ips"] = mirror_url + std::string(kMirrorIPsPath);
    const std::string plain_url = "http://" + (*mirror_ln)->address();
    e["mirror_domains_plain"] = plain_url + std::string(kMirrorDomainsPath);
    e["mirror_ips_plain"] = plain_url + std::string(kMirrorIPsPath);
  }
  e["control"] = "http://" + (*control_ln)->address();
  // The account backend as the client finds it: the primary API host and
  // the gateway under the root "sandbox.localhost" (libcurl resolves every
  // name under .localhost to loopback), and the cloud function's endpoint,
  // all on one HTTPS port with the sandbox's certificate.
  {
    const std::string plain = (*backend_ln)->address();
    // Copies of the shared pointers, so the callback shares the flags with the control switches
    // registered below without reaching through `sb`.
    auto primary = sb->api_primary_down_, gateway = sb->api_gateway_down_, lambda = sb->api_lambda_down_;
    auto front = TlsFront::start(ex, sb->pki_, std::move(*api_tls_ln), plain,
                                 [primary, gateway, lambda](const std::string& name) {
                                   // The dot is part of the match: with a label "gw",
                                   // "gw.sandbox.localhost" follows the gateway flag, while
                                   // "gw2.sandbox.localhost" falls through to the primary one, as
                                   // does any other name.
                                   if (name.starts_with(std::string(kAPIGatewayLabel) + ".")) return gateway->load();
                                   if (name.starts_with(std::string(kAPILambdaLabel) + ".")) return lambda->load();
                                   return primary->load();
                                 });
    if (!front) return fail(front.error());
    sb->api_front_ = std::move(*front);
    const std::string port = std::to_string(sb->api_front_->port());
    const std::string root(kAPIRoot);
    e["api"] = "https://api." + root + ":" + port + "/api";
    // Leads straight to the backend's listener and not through the front, so the three down flags
    // have no effect on it.
    e["api_plain"] = "http://" + plain + "/api";
    e["api_root"] = root;
    e["api_port"] = sb->api_front_->port();
    e["api_gateway"] = "https://" + std::string(kAPIGatewayLabel) + "." + root + ":" + port;
    e["api_lambda"] = "https://" + std::string(kAPILambdaLabel) + "." + root + ":" + port;
  }
  e["ca_file"] = (std::filesystem::path(sb->state_dir_) / "ca.pem").string();
  {
    auto pe = sb->probe_->endpoints();
    e["probe_ip_url"] = pe["https_ip"];
    e["probe_204_url"] = pe["https_204"];
    e["test_ip_addr"] = pe["http_ip"];
  }
  e["vmess_nodes"] = sb->nodes_->json();
  if (sb->ech_front_)
    e["ech"] = {{"address", sb->ech_front_->address()},
                {"server_name", std::string(kEchServerName)},
                {"public_name", std::string(kEchPublicName)},
                {"nodes", nlohmann::ordered_json::array({"vmess-ech", "vmess-ech-stale"})}};
  // The REALITY relays, in front of the mirror's HTTPS site; their keys,
  // short ids and users are fresh at every start. The second one prefers
  // the hybrid key share (X25519MLKEM768) to X25519.
  for (int k = 0; k < 2; ++k) {
    // Ports 20 and 21 from the base; `k` also selects the group order and the member that takes
    // ownership below.
    auto ln = open_listener(ex, base, 20 + k, "reality");
    if (!ln) return fail(ln.error());
    RealityRelay::Options ro;
    reality::ShortId sid{};
    vless::UserId user{};
    if (RAND_bytes(sid.data(), static_cast<int>(sid.size())) != 1 ||
        RAND_bytes(user.data(), static_cast<int>(user.size())) != 1)
      return fail("sandbox: no random bytes");
    // Turns the random bytes into a well-formed version 4 UUID: the high half of byte 6 becomes 4
    // and the top two bits of byte 8 become 10. For instance 0xb7 becomes 0x47 and 0xd2 becomes
    // 0x92.
    user[6] = static_cast<reality::u8>((user[6] & 0x0f) | 0x40);
    user[8] = static_cast<reality::u8>((user[8] & 0x3f) | 0x80);
    ro.server_names = {std::string(kRealityServerName)};
    ro.short_ids = {sid};
    ro.users = {user};
    // The reverse of the default order in Options.
    if (k == 1) ro.groups = {tls13::kGroupX25519MLKEM768, tls13::kGroupX25519};
    // Needs the mirror's front to be running already, as its address is known only then; this
    // block cannot move above it.
    ro.fallback = sb->mirror_front_->address();
    ro.log = sb->opts_.log;
    auto relay = RealityRelay::start(ex, std::move(*ln), std::move(ro));
    if (!relay) return fail(relay.error());
    (k == 0 ? sb->reality_ : sb->reality_hybrid_) = std::move(*relay);
  }
  e["reality"] = sb->reality_->json();
  e["reality_hybrid"] = sb->reality_hybrid_->json();
  // The MCP/1 endpoint; its grants come from the backend's leases.
  {
    auto ln = open_listener(ex, base, 24, "mcp");
    if (!ln) return fail(ln.error());
    McpEndpoint::Options mo;
    mo.hosts = {std::string(kTargetName)};
    auto mcp = McpEndpoint::start(ex, sb->pki_, std::move(*ln), std::move(mo));
    if (!mcp) return fail(mcp.error());
    sb->mcp_ = std::move(*mcp);
    e["mcp"] = sb->mcp_->json();
  }
  // The same endpoint reachable only through Encrypted Client Hello: an
  // instance speaking HTTP/2 in clear on loopback, and the front that ends
  // TLS (ALPN h2) for it under the real name, hidden behind the public one.
  {
    auto inner_ln = open_listener(ex, base, 25, "mcp");
    if (!inner_ln) return fail(inner_ln.error());
    McpEndpoint::Options mo;
    mo.hosts = {std::string(kTargetName)};
    // TLS ends at the front started below, which takes this instance's address as its upstream, so
    // the instance has to come first.
    mo.cleartext = true;
    auto inner = McpEndpoint::start(ex, sb->pki_, std::move(*inner_ln), std::move(mo));
    if (!inner) return fail(inner.error());
    sb->mcp_inner_ = std::move(*inner);
    auto front_ln = open_listener(ex, base, 26, "mcp ech front");
    if (!front_ln) return fail(front_ln.error());
    auto front = EchFront::start(ex, sb->pki_, std::move(*front_ln),
                                 {.upstream = sb->mcp_inner_->address(),
                                  .public_name = std::string(kMcpEchPublicName),
                                  .alpn = {"h2"},
                                  .log = sb->opts_.log});
    if (!front) return fail(front.error());
    sb->mcp_ech_front_ = std::move(*front);
    // The URL carries the hidden server name but the front's port, and the public name is listed
    // beside it for the outer handshake. The two lines are the backend products for the current
    // and the stale list.
    e["mcp_ech"] = {{"url", "https://" + std::string(kMcpEchServerName) + ":" +
                                std::to_string(sb->mcp_ech_front_->port())},
                    {"address", sb->mcp_ech_front_->address()},
                    {"server_name", std::string(kMcpEchServerName)},
                    {"public_name", std::string(kMcpEchPublicName)},
                    {"lines", nlohmann::ordered_json::array({"api-" + std::to_string(kMCPECHProduct),
                                                             "api-" + std::to_string(kMCPECHStaleProduct)})}};
  }

  protocol::RouteResponse route;
  // The route handed out by the broker: the exit's name and the one bridge in front of it. The
  // bridge is started with the same `exit_host`, so the two must stay equal.
  route.Exit.Hostname = sb->opts_.exit_host;
  route.Exit.Addrs = {"127.0.0.1"};
  route.Bridges.push_back({.Name = "sandbox-bridge-1", .Addr = (*bridge_ln)->address(), .Notes = "zv-sandbox"});
  sb->broker_.set_route(route);

  // Maps the target's made-up name to loopback, so that the exit can reach it without a DNS
  // record.
  sb->exit_ = std::make_unique<Exit>(Exit::Options{.hosts = {{std::string(kTargetName), "127.0.0.1"}}, .log = sb->opts_.log});
  // Raw pointers for the callbacks. They outlive the return of `sb`, because moving a unique_ptr
  // does not move the Sandbox or what it owns.
  Exit* exit = sb->exit_.get();
  Broker* broker = &sb->broker_;
  // Joins the parts in process: the broker decides on a token, and the connection is then given to
  // the exit by a direct call, not over another socket.
  sb->bridge_ = std::make_unique<Bridge>(
      ex, Bridge::Options{
              .exit_host = sb->opts_.exit_host,
              .check_token = [broker](const protocol::Token& t) { return broker->check_token(t); },
              .sink = [exit](ConnPtr c) { return exit->serve(std::move(c)); },
              .log = sb->opts_.log,
          });
  sb->target_ = std::make_unique<Target>(target_ex);
  sb->broker_srv_ = std::make_unique<HttpServer>(ex, sb->broker_.handler(), HttpServer::Options{});
  sb->mirror_srv_ = std::make_unique<HttpServer>(ex, sb->mirror_->handler(), HttpServer::Options{});
  sb->control_srv_ = std::make_unique<HttpServer>(ex, sb->control_.handler(), HttpServer::Options{});
  sb->backend_ = std::make_unique<Backend>();
  sb->backend_->setAPIRoot(std::string(kAPIRoot));
  // The account's lines that carry traffic are the sandbox's own v2ray
  // servers.
  sb->backend_->catalogue().setVMessNodes(parseVMessNodes(sb->nodes_->json()));
  // Both keys must exist before this call. `ordered_json` keeps its members in a vector, so adding
  // one key here could invalidate the reference already taken to the other.
  sb->backend_->catalogue().setRealityRelays(e["reality"], e["reality_hybrid"]);
  // The MCP/1 lines' leases are the endpoint's grants.
  sb->backend_->catalogue().setMCPEndpoint(
      sb->mcp_->url(), sb->pki_.ca_pem,
      [mcp = sb->mcp_.get(), inner = sb->mcp_inner_.get()](const std::string& grant, std::int64_t expiry) {
        // Each grant goes to both instances, so one lease works on the plain endpoint and on the
        // one behind Encrypted Client Hello.
        mcp->add_grant(grant, expiry);
        inner->add_grant(grant, expiry);
      });
  // Both lists are passed so the catalogue can offer a line with the valid configuration and one
  // with the outdated one.
  sb->backend_->catalogue().setMCPECHEndpoint(e["mcp_ech"]["url"].get<std::string>(),
                                              base64(sb->mcp_ech_front_->config_list()),
                                              base64(sb->mcp_ech_front_->stale_config_list()));
  e["demo_email"] = sb->backend_->options().demo_email;
  e["demo_password"] = sb->backend_->options().demo_password;
  sb->backend_srv_ = std::make_unique<HttpServer>(ex, sb->backend_->handler(), HttpServer::Options{});
  // The separate chat service the backend may send the support chat to: its
  // frame page and its member API, on a loopback origin of its own.
  auto support_ln = open_listener(ex, base, 27, "support chat");
  if (!support_ln) return fail(support_ln.error());
  e["support_chat"] = {{"url", "http://" + (*support_ln)->address() + "/api/"}};
  // Set before the backend begins to serve at the end of this function, so its first request
  // already sees the chat's address.
  sb->backend_->support().setServiceURL(e["support_chat"]["url"].get<std::string>());
  sb->support_srv_ = std::make_unique<HttpServer>(ex, sb->backend_->support().serviceHandler(), HttpServer::Options{});

  auto& ctl = sb->control_;
  Mirror* m = sb->mirror_.get();
  Bridge* bridge = sb->bridge_.get();
  Target* target = sb->target_.get();
  // The stats and switch callbacks below hold plain pointers to parts the Sandbox owns, so the
  // control server must not run them after those parts are gone.
  ctl.add_stats("broker", [broker] {
    return nlohmann::ordered_json{{"registrations", broker->registrations()},
                                  {"authentications", broker->authentications()}};
  });
  ctl.add_stats("bridge", [bridge] { return bridge->stats(); });
  ctl.add_stats("exit", [exit] { return exit->stats(); });
  ctl.add_stats("target", [target] { return target->stats(); });
  ctl.add_stats("mirror", [m] { return m->stats(); });
  Probe* pr = sb->probe_.get();
  ctl.add_stats("probe", [pr] { return pr->stats(); });
  // A switch is a help text, a getter for its present state and a setter.
  ctl.add_switch("probe_ip_down", {"the what-is-my-IP service answers 503", [pr] { return pr->ip_down(); },
                                   [pr](bool on) { pr->set_ip_down(on); }});
  ctl.add_switch("probe_204_down", {"the connectivity check answers 503 instead of 204",
                                    [pr] { return pr->down_204(); }, [pr](bool on) { pr->set_204_down(on); }});
  // Makes the getter and setter for one shared flag. Both capture the shared pointer by value, so
  // they keep the flag alive themselves.
  auto flag = [](std::shared_ptr<std::atomic<bool>> f) {
    return std::pair<std::function<bool()>, std::function<void(bool)>>{[f] { return f->load(); },
                                                                        [f](bool on) { f->store(on); }};
  };
  for (auto& [name, help, f] : std::vector<std::tuple<std::string, std::string, std::shared_ptr<std::atomic<bool>>>>{
           {"api_primary_down", "the primary account API host is unreachable", sb->api_primary_down_},
           {"api_gateway_down", "the API gateway is unreachable", sb->api_gateway_down_},
           {"api_lambda_down", "the cloud function endpoint is unreachable", sb->api_lambda_down_}}) {
    auto [get, set] = flag(f);
    ctl.add_switch(name, {help, get, set});
  }
  {
    std::vector<std::shared_ptr<std::atomic<bool>>> all{sb->api_primary_down_, sb->api_gateway_down_,
                                                        sb->api_lambda_down_};
    // Reads as on only while all three flags are set, but writes to all three. With just the
    // primary down it reads off, and switching it off then also clears the primary's flag.
    ctl.add_switch("api_down", {"every route to the account backend is unreachable",
                                [all] { return all[0]->load() && all[1]->load() && all[2]->load(); },
                                [all](bool on) {
                                  for (auto& f : all) f->store(on);
                                }});
  }
  ctl.add_stats("api_front", [front = sb->api_front_.get()] { return front->stats(); });
  ctl.add_stats("reality", [relay = sb->reality_.get()] { return relay->stats(); });
  ctl.add_stats("reality_hybrid", [relay = sb->reality_hybrid_.get()] { return relay->stats(); });
  if (sb->ech_front_) ctl.add_stats("ech_front", [front = sb->ech_front_.get()] { return front->stats(); });
  if (sb->ech_front_stale_)
    ctl.add_stats("ech_front_stale", [front = sb->ech_front_stale_.get()] { return front->stats(); });
  McpEndpoint* mcp = sb->mcp_.get();
  ctl.add_stats("mcp", [mcp] { return mcp->stats(); });
  ctl.add_stats("mcp_ech", [inner = sb->mcp_inner_.get()] { return inner->stats(); });
  ctl.add_stats("mcp_ech_front", [front = sb->mcp_ech_front_.get()] { return front->stats(); });
  // The present state is read back from the endpoint's JSON, so the "plain_only" key there must
  // remain a boolean.
  ctl.add_switch("mcp_plain_only", {"the MCP/1 endpoint refuses version 2 (padded) with 400",
                                    [mcp] { return mcp->json()["plain_only"].get<bool>(); },
                                    [mcp](bool on) { mcp->set_plain_only(on); }});
  ctl.add_stats("mirror_front", [front = sb->mirror_front_.get()] { return front->stats(); });
  ctl.add_switch("mirror_truncated", {"the mirror serves its lists cut to a few lines",
                                      [m] { return m->truncated(); }, [m](bool on) { m->set_truncated(on); }});
  ctl.add_switch("mirror_down", {"the mirror answers 503 to every list request", [m] { return m->down(); },
                                 [m](bool on) { m->set_down(on); }});

  // Launched last: handlers, routes and switches are in place before the first request is served,
  // and no step below can fail and leave a loop running on a half-built Sandbox. The listeners are
  // moved away here, so their addresses must have been read earlier.
  asio::co_spawn(ex, sb->broker_srv_->serve(std::move(*broker_ln)), asio::detached);
  asio::co_spawn(ex, sb->bridge_->serve(std::move(*bridge_ln)), asio::detached);
  // Runs on the executor the target's listener was opened with, apart from the other servers'
  // `ex`.
  asio::co_spawn(target_ex, sb->target_->serve(std::move(*target_ln)), asio::detached);
  asio::co_spawn(ex, sb->mirror_srv_->serve(std::move(*mirror_ln)), asio::detached);
  asio::co_spawn(ex, sb->control_srv_->serve(std::move(*control_ln)), asio::detached);
  asio::co_spawn(ex, sb->backend_srv_->serve(std::move(*backend_ln)), asio::detached);
  asio::co_spawn(ex, sb->support_srv_->serve(std::move(*support_ln)), asio::detached);
  return sb;
}

// Returns a copy, so a caller may change it without touching the Sandbox's own record.
nlohmann::ordered_json Sandbox::endpoints() const { return endpoints_; }

}  // namespace zv::sandbox
