/*
 * Opens a VLESS connection to a target through a relay over a carrier that is already connected.
 * dial parses the target and user id, lets make_hello build and seal a browser-shaped ClientHello,
 * runs the TLS handshake with the relay's proof as certificate check, and wraps the result in a
 * VisionConn. The auth key from sealing and the private halves of the key shares travel together
 * in Hello, because the handshake needs both to match the message sent.
 */
#include "lib/reality/dial.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <chrono>

#include "lib/reality/certificate.h"
#include "lib/tls13/browser_hello.h"
#include "lib/tls13/key_share.h"
#include "runtime/tcp.h"

namespace zv::reality {
namespace {

bool random_fill(std::span<u8> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// Wipes the X25519 scalar however make_hello returns.
struct Wipe {
  // A view of the caller's buffer, which must outlive this object. Declaring the Wipe after its
  // buffer ensures that, since locals are destroyed in reverse order.
  std::span<u8> bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct Target {
  vless::Address address;
  std::uint16_t port = 0;
};

Result<Target> parse_target(std::string_view target) {
  auto hp = split_host_port(target);
  if (!hp) return fail(Error::with_cause("reality: bad target " + std::string(target), hp.error()));
  unsigned port = 0;
  const auto* end = hp->port.data() + hp->port.size();
  auto [p, ec] = std::from_chars(hp->port.data(), end, port);
  // p != end refuses trailing characters such as "443x", and an empty port sets ec. 70000 fits in
  // unsigned, so the range test must precede the narrowing to 16 bits below.
  if (ec != std::errc{} || p != end || port == 0 || port > 65535)
    return fail("reality: bad target port " + hp->port);
  auto addr = vless::parse_address(hp->host);
  if (!addr) return std::unexpected(addr.error());
  return Target{std::move(*addr), static_cast<std::uint16_t>(port)};
}

struct Hello {
  Bytes message;
  AuthKey auth_key{};
  std::vector<tls13::KeyShare> shares;
};

// The share of group. The hybrid's X25519 half is the X25519 share's key,
// as browsers do it, so the relay opens the session id with whichever of
// the two it finds first.
Result<tls13::KeyShare> make_share(std::uint16_t group, const std::array<u8, 32>& x25519_scalar) {
  // Other groups get a fresh key of their own. Just the hybrid is tied to the scalar that
  // make_hello also uses for the session id.
  if (group != tls13::kGroupX25519MLKEM768) return tls13::KeyShare::generate(group);
  auto key = tls13::X25519Key::from_private(x25519_scalar);
  if (!key) return std::unexpected(key.error());
  mlkem::Seed d, z;
  // Both seeds are wiped on the failure return too, when one of them may already be filled.
  const Wipe wipe_d{d}, wipe_z{z};
  if (!random_fill(d) || !random_fill(z)) return fail("reality: random source failed");
  return tls13::KeyShare::x25519_mlkem768(mlkem::generate_key(d, z), std::move(*key));
}

// The browser's hello with one share per group it offers; the session id
// is sealed with the X25519 share.
Result<Hello> make_hello(const ClientConfig& config, const Version& version) {
  const auto browser = tls13::browser_from_name(config.fingerprint);
  if (!browser) return fail("reality: unknown fingerprint " + config.fingerprint);
  std::array<u8, 32> scalar{};
  const Wipe wipe{scalar};
  if (!random_fill(scalar)) return fail("reality: random source failed");
  auto x25519 = tls13::X25519Key::from_private(scalar);
  if (!x25519) return std::unexpected(x25519.error());

  tls13::BrowserHelloInput in;
  in.server_name = config.server_name;
  if (!random_fill(in.random)) return fail("reality: random source failed");
  // Zero bytes hold the place of the sealed id. The relay zeroes the same 32 bytes before it
  // authenticates the hello, so the length must stay 32.
  in.session_id = Bytes(32, 0);
  std::vector<std::optional<tls13::KeyShare>> others;
  bool has_x25519 = false;
  for (const std::uint16_t group : tls13::browser_key_share_groups(*browser)) {
    if (group == tls13::kGroupX25519) {
      in.key_shares.push_back({group, Bytes(x25519->public_key().begin(), x25519->public_key().end())});
      // An empty slot marks the position of the X25519 share. Its key cannot be moved into a
      // KeyShare yet, because sealing below still uses it.
      others.emplace_back();
      has_x25519 = true;
      continue;
    }
    auto share = make_share(group, scalar);
    if (!share) return std::unexpected(share.error());
    in.key_shares.push_back({group, share->public_share()});
    others.emplace_back(std::move(*share));
  }
  // Without this share in the hello the session id would be sealed with a key the relay may not
  // find there.
  if (!has_x25519) return fail("reality: the hello has no X25519 share");
  // The callback returns nothing, so a random source failure is remembered here and checked once
  // the parts are built. The &= keeps an earlier failure from being hidden by a later success.
  bool random_ok = true;
  auto parts = tls13::browser_hello_parts(*browser, in, [&](std::span<u8> out) { random_ok &= random_fill(out); });
  if (!parts) return std::unexpected(parts.error());
  if (!random_ok) return fail("reality: random source failed");

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto plain = session_id_plain(version, static_cast<std::uint32_t>(now.count()), config.short_id);
  // Sealing comes after the shares and random bytes are final: the relay authenticates the whole
  // hello, so a later change to it would make the session id fail to open.
  auto sealed = seal_client_hello(tls13::encode_client_hello(*parts), *x25519, config.public_key, plain);
  if (!sealed) return std::unexpected(sealed.error());

  Hello h;
  h.message = std::move(sealed->hello);
  h.auth_key = sealed->auth_key;
  // The X25519 key is free to move now. The order of the hello is kept: for a hybrid group
  // followed by X25519, others holds the hybrid share and an empty slot, and shares becomes
  // hybrid, X25519.
  for (auto& s : others) h.shares.push_back(s ? std::move(*s) : tls13::KeyShare::x25519(std::move(*x25519)));
  return h;
}

}  // namespace

Task<Result<std::unique_ptr<vless::VisionConn>>> dial(const Context& ctx, ConnPtr carrier, const ClientConfig& config,
                                                      std::string_view target, DialOptions options) {
  // For failures before the handshake, while this function still owns the carrier. Once the
  // carrier has been moved into handshake, the lambda must not be called, so the later errors
  // return through plain fail.
  auto fail_closed = [&](Error e) {
    carrier->close();
    return fail(std::move(e));
  };
  auto dest = parse_target(target);
  if (!dest) co_return fail_closed(dest.error());
  auto id = vless::parse_user_id(config.uuid);
  if (!id) co_return fail_closed(id.error());
  auto hello = make_hello(config, options.version);
  if (!hello) co_return fail_closed(hello.error());

  // The check holds its own copy of the auth key, so moving the message and shares out of hello in
  // the same call does not affect it.
  auto tls = co_await tls13::TlsClientConn::handshake(ctx, std::move(carrier), std::move(hello->message),
                                                      std::move(hello->shares), certificate_check(hello->auth_key));
  if (!tls) co_return fail(tls.error());
  auto conn = vless::VisionConn::make(std::move(*tls), *id, dest->address, dest->port, std::move(options.random));
  if (!conn) co_return fail(conn.error());
  co_return std::move(*conn);
}

}  // namespace zv::reality
