#include "lib/tls13/ech_client.h"

#include <openssl/rand.h>

#include "lib/tls13/browser_hello.h"
#include "lib/tls13/ech.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/plain_hello.h"

namespace zv::tls13 {

namespace {

bool random_fill(std::span<u8> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

Result<ClientHelloParts> chrome_hello(std::string_view name, const std::vector<ext_body::KeyShareEntry>& shares,
                                      ByteView session_id, const std::optional<std::vector<std::string>>& alpn) {
  BrowserHelloInput in;
  in.server_name = name;
  in.session_id.assign(session_id.begin(), session_id.end());
  in.key_shares = shares;
  if (!random_fill(in.random)) return fail("tls: random source failed");
  bool random_ok = true;
  auto parts = browser_hello_parts(Browser::chrome, in, [&](std::span<u8> out) { random_ok &= random_fill(out); });
  if (!parts) return std::unexpected(parts.error());
  if (!random_ok) return fail("tls: random source failed");
  if (alpn && alpn->empty()) {
    std::erase_if(parts->extensions, [](const OwnedExtension& e) { return e.type == ext::alpn; });
  } else if (alpn) {
    std::vector<std::string_view> names(alpn->begin(), alpn->end());
    for (auto& e : parts->extensions)
      if (e.type == ext::alpn) e.data = ext_body::alpn(names);
  }
  return parts;
}

}  // namespace

Task<Result<std::unique_ptr<TlsClientConn>>> ech_handshake(const Context& ctx, ConnPtr carrier,
                                                           const EchDialOptions& o) {
  if (o.server_name.empty() || is_ip_literal(o.server_name)) co_return fail("tls: ECH needs a server name");
  if (!o.roots) co_return fail("tls: ECH needs trust anchors");
  auto configs = ech::parse_config_list(o.config_list);
  if (!configs) co_return fail(configs.error());
  auto choice = ech::choose(*configs);
  if (!choice) co_return fail("tls: no ECH configuration with a supported key and suite");

  // One set of key shares serves both hellos: whichever the server answers,
  // its share pairs with one of ours.
  std::vector<KeyShare> shares;
  std::vector<ext_body::KeyShareEntry> entries;
  for (auto g : browser_key_share_groups(Browser::chrome)) {
    auto s = KeyShare::generate(g);
    if (!s) co_return fail(s.error());
    entries.push_back({g, s->public_share()});
    shares.push_back(std::move(*s));
  }
  Bytes session_id(32);
  if (!random_fill(session_id)) co_return fail("tls: random source failed");
  auto outer = chrome_hello(choice->config.public_name, entries, session_id, o.alpn);
  if (!outer) co_return fail(outer.error());
  auto inner = chrome_hello(o.server_name, entries, session_id, o.alpn);
  if (!inner) co_return fail(inner.error());
  bool marked = false;
  for (auto& e : inner->extensions)
    if (e.type == ech::kExtension) {
      e.data = Bytes{ech::kInner};
      marked = true;
    }
  if (!marked) inner->extensions.push_back({ech::kExtension, Bytes{ech::kInner}});
  auto offer = ech::seal(*choice, std::move(*inner), std::move(*outer));
  if (!offer) co_return fail(offer.error());

  TlsClientConn::EchOffer ech{.inner_hello = std::move(offer->inner_hello),
                              .real_name = o.server_name,
                              .public_name = offer->public_name,
                              .public_check = chain_check(o.roots, offer->public_name),
                              .sealer = offer->sealer};
  co_return co_await TlsClientConn::handshake(ctx, std::move(carrier), std::move(offer->outer_hello),
                                              std::move(shares), chain_check(o.roots, o.server_name),
                                              std::move(ech));
}

}  // namespace zv::tls13
