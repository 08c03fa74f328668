/*
 * Answers JSON-RPC calls that register users, exchange a uid and secret for a signed token, and
 * return the route or node list to holders of a valid token. The handler unpacks the request, call
 * picks the method, and the typed records are converted from and to JSON on the way. A caller must
 * register, then authenticate, before the two list methods accept it. Users, route and options are
 * guarded by mu_, while the signing key is fixed at construction and read without it.
 */
#include "sandbox/broker.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/control/envelope.h"
#include "runtime/format.h"

namespace zv::sandbox {

namespace {

std::string random_bytes(std::size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
Result<T> params_as(const ojson& params) {
  // Decoding errors come back as a failed Result with the prefix "bad params", which the handler
  // then puts into the reply's error field.
  T v{};
  if (auto r = protocol::decode_into(params, v); !r) return fail(Error::wrap("bad params", r.error()));
  return v;
}

template <class T>
ojson to_ojson(const T& v) {
  ojson j;
  to_json(j, v);
  return j;
}

}  // namespace

std::vector<protocol::NodeDescriptor> Broker::default_nodes() {
  // Relay-network lines carry no address of their own: traffic to them goes
  // through the granted exit.
  std::vector<protocol::NodeDescriptor> nodes(2);
  nodes[0].ID = "relay-tyo";
  nodes[0].Name = "Sandbox Tokyo";
  nodes[0].Protocol = "relay";
  nodes[0].Country = "JP";
  nodes[0].City = "Tokyo";
  nodes[0].Type = "relay";
  nodes[1].ID = "relay-sin";
  nodes[1].Name = "Sandbox Singapore";
  nodes[1].Protocol = "relay";
  nodes[1].Country = "SG";
  nodes[1].Type = "relay";
  return nodes;
}

Broker::Broker() : Broker(Options{}) {}

// The key is new for each Broker, so tokens issued by an earlier instance fail the signature
// check.
Broker::Broker(Options opts) : opts_(std::move(opts)), key_(random_bytes(32)) {}

void Broker::set_route(protocol::RouteResponse route) {
  std::lock_guard lock(mu_);
  route_ = std::move(route);
}

void Broker::set_token_ttl(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  opts_.token_ttl = ttl;
}

std::uint64_t Broker::registrations() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

protocol::Signature Broker::sign(const protocol::Token& t) const {
  // HMAC-SHA512 fills the 64-byte signature exactly.
  protocol::Signature sig{};
  const std::string body = t.body();
  unsigned int len = 0;
  HMAC(EVP_sha512(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), sig.data(), &len);
  return sig;
}

// The signature is checked first, so uid and expiry are only looked at in a token signed here. A
// forged token and an unknown uid share one error text.
Result<void> Broker::check_token(const protocol::Token& t) const {
  const auto want = sign(t);
  if (CRYPTO_memcmp(want.data(), t.Sig.data(), want.size()) != 0) return fail(std::string(kErrInvalidToken));
  {
    std::lock_guard lock(mu_);
    if (!users_.contains(t.UID)) return fail(std::string(kErrInvalidToken));
  }
  // The expiry second itself no longer counts: a token issued at 1000 with a lifetime of 3600 has
  // Exp 4600, passes at 4599 and is refused at 4600.
  if (t.Exp <= unix_now()) return fail(std::string(kErrExpiredToken));
  return {};
}

Result<protocol::AuthResponse> Broker::authenticate(const protocol::AuthRequest& req) {
  std::chrono::seconds ttl;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(req.UID);
    // Same answer for an unknown uid and a wrong secret: no user probing.
    if (it == users_.end() || it->second.size() != req.Secret.size() ||
        CRYPTO_memcmp(it->second.data(), req.Secret.data(), req.Secret.size()) != 0)
      return fail(std::string(kErrBadSecret));
    ttl = opts_.token_ttl;
  }
  protocol::AuthResponse out;
  out.Token.UID = req.UID;
  out.Token.Exp = unix_now() + ttl.count();
  out.Token.Comment = "zv-sandbox";
  // Signed last, because the signature is computed over the body of the token as filled in above.
  out.Token.Sig = sign(out.Token);
  auths_.fetch_add(1);
  return out;
}

Result<ojson> Broker::call(const std::string& method, const ojson& params) {
  if (method == "v1.register_user") {
    protocol::RegisterResponse r;
    // 16 random bytes become a secret of 32 hex digits. The first user gets uid 1000, the next
    // 1001.
    r.Secret = hex_encode(random_bytes(16));
    {
      std::lock_guard lock(mu_);
      r.UID = next_uid_++;
      users_[r.UID] = r.Secret;
    }
    return to_ojson(r);
  }
  if (method == "v1.authenticate") {
    auto req = params_as<protocol::AuthRequest>(params);
    if (!req) return fail(req.error());
    auto r = authenticate(*req);
    if (!r) return fail(r.error());
    return to_ojson(*r);
  }
  if (method == "v1.get_routes") {
    auto req = params_as<protocol::GetRoutesRequest>(params);
    if (!req) return fail(req.error());
    // check_token locks mu_ itself and the mutex is not recursive, so the lock below may only be
    // taken after it returns.
    if (auto ok = check_token(req->Token); !ok) return fail(ok.error());
    std::lock_guard lock(mu_);
    return to_ojson(route_);
  }
  if (method == "v1.get_nodes") {
    auto req = params_as<protocol::GetNodesRequest>(params);
    if (!req) return fail(req.error());
    if (auto ok = check_token(req->Token); !ok) return fail(ok.error());
    protocol::GetNodesResponse r;
    {
      std::lock_guard lock(mu_);
      r.Nodes = opts_.nodes;
    }
    return to_ojson(r);
  }
  return fail("unknown method " + method);
}

HttpHandler Broker::handler() {
  // The handler captures this, so the Broker must outlive every server that uses it.
  return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    if (req.method == "GET" && req.path == "/v1/info") {
      writeJSON(w, ojson{{"name", "zv-sandbox broker"}, {"ok", true}});
      co_return;
    }
    if (req.method != "POST") {
      w.text(405, "method not allowed");
      co_return;
    }
    // Parsing without exceptions yields a discarded value for bad JSON, which is no object and so
    // gets the 400 below, as does a batch array.
    ojson in = ojson::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("method") || !in["method"].is_string()) {
      w.text(400, "bad request");
      co_return;
    }
    ojson params = in.contains("params") ? in["params"] : ojson::object();
    auto r = call(in["method"].get<std::string>(), params);
    ojson out = ojson::object();
    if (r) out["result"] = std::move(*r);
    else out["error"] = r.error().message();
    // The caller's id is echoed whatever its type, and 0 stands in when there was none.
    out["id"] = in.contains("id") ? in["id"] : ojson(0);
    writeJSON(w, out);
  };
}

}  // namespace zv::sandbox
