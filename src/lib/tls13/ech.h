// Encrypted Client Hello (the IETF TLS ECH design, configuration version
// 0xfe0d), the pure parts: the configuration list, sealing the inner hello
// into the outer one, the server's acceptance signal, and the matching
// server side (opening an outer hello) for the sandbox's own server.
//
// The client sends two hellos in one: the outer hello names the
// configuration's public name and carries, in its ECH extension, the inner
// hello (the real server name) sealed with HPKE to the configuration's key.
// A server that can open it answers the inner hello and says so in the last
// 8 bytes of its ServerHello random; one that cannot answers the outer hello
// and may send fresh configurations ("retry configs").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/tls13/bytes.h"
#include "lib/tls13/client_hello.h"
#include "lib/tls13/hpke.h"
#include "lib/tls13/suite.h"
#include "runtime/error.h"

namespace zv::tls13::ech {

inline constexpr std::uint16_t kVersion = 0xfe0d;
inline constexpr std::uint16_t kExtension = 0xfe0d;  // encrypted_client_hello
inline constexpr u8 kOuter = 0;
inline constexpr u8 kInner = 1;
inline constexpr std::size_t kConfirmationLen = 8;
inline constexpr std::string_view kErrConfigList = "tls: invalid ECH configuration list";

struct Config {
  Bytes raw;  // the whole ECHConfig, version and length included (the HPKE info)
  u8 config_id = 0;
  std::uint16_t kem = 0;
  Bytes public_key;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> suites;  // (kdf, aead)
  u8 maximum_name_length = 0;
  std::string public_name;
};

// Every version-0xfe0d configuration of a list, others skipped. A list that
// does not parse, or has no such configuration, is an error.
Result<std::vector<Config>> parse_config_list(ByteView list);

// The first configuration whose KEM and one of whose suites this code
// speaks, with that suite.
struct Choice {
  Config config;
  hpke::Suite suite;
};
std::optional<Choice> choose(const std::vector<Config>& configs);

// What a second hello after a HelloRetryRequest needs of the offer: the
// configuration and suite, and the HPKE context, whose next sequence number
// seals the second inner hello.
struct Sealer {
  Choice choice;
  hpke::Context ctx;
};

// The two hellos of an offer, as whole handshake messages.
struct Offer {
  Bytes outer_hello;  // what goes on the wire
  Bytes inner_hello;  // the transcript's first message when the server accepts
  std::string public_name;
  std::shared_ptr<Sealer> sealer;
};

// Seals inner into outer. Both are complete hellos: inner names the real
// server and carries the inner ECH extension (kInner); outer names the
// public name and carries an ECH extension whose body is replaced here.
// inner's session id is taken from outer's. ephemeral_private: known
// answers only.
Result<Offer> seal(const Choice& choice, ClientHelloParts inner, ClientHelloParts outer,
                   std::optional<ByteView> ephemeral_private = std::nullopt);

// The second offer, after a HelloRetryRequest that accepted the first:
// both hellos as rebuilt for the retry, the inner sealed with the same
// context, and the outer's ECH extension without an encapsulated key.
Result<Offer> reseal(Sealer& sealer, ClientHelloParts inner, ClientHelloParts outer);

// The confirmation a server that accepted puts in the last 8 bytes of its
// ServerHello random: over the inner hello and the ServerHello message with
// those 8 bytes zeroed, under the negotiated suite's hash.
Bytes accept_confirmation(CipherSuite suite, ByteView inner_hello, ByteView server_hello);
bool accepted(CipherSuite suite, ByteView inner_hello, ByteView server_hello);
// After a HelloRetryRequest the transcript before the ServerHello is
// message_hash(inner1), the retry request and inner2.
Bytes accept_confirmation(CipherSuite suite, ByteView inner1, ByteView hello_retry, ByteView inner2,
                          ByteView server_hello);
bool accepted(CipherSuite suite, ByteView inner1, ByteView hello_retry, ByteView inner2, ByteView server_hello);
// A HelloRetryRequest from a server that accepted carries an ECH extension
// of 8 bytes: this confirmation over message_hash(inner1) and the request
// with those 8 bytes zeroed. hello_retry: the whole message as received
// (its own ECH payload is ignored) or as a server builds it.
Result<Bytes> hrr_accept_confirmation(CipherSuite suite, ByteView inner1, ByteView hello_retry);

// The server side: the inner hello inside an outer hello, for a server
// holding the configuration's private key. Nothing when the hello carries
// no ECH extension for one of configs; an error when it does and it does
// not open.
struct ServerKey {
  Config config;
  Bytes private_key;
};
Result<std::optional<Bytes>> open_outer(ByteView outer_hello, const std::vector<ServerKey>& keys);
// The same, keeping what a second hello after a retry request needs: the
// context opens the second inner hello with its next sequence number.
struct Opened {
  Bytes inner_hello;
  std::shared_ptr<hpke::Context> ctx;
  u8 config_id = 0;
  std::uint16_t kdf = 0, aead = 0;
};
Result<std::optional<Opened>> open_first(ByteView outer_hello, const std::vector<ServerKey>& keys);
// The second outer hello of an accepted offer: same configuration and
// suite, no encapsulated key; anything else is an error.
Result<Bytes> open_second(ByteView outer_hello, Opened& first);

// A configuration list of one configuration, for servers and tests.
Bytes encode_config_list(std::span<const Bytes> configs);
Bytes encode_config(u8 config_id, ByteView public_key, std::span<const std::pair<std::uint16_t, std::uint16_t>> suites,
                    u8 maximum_name_length, std::string_view public_name);

}  // namespace zv::tls13::ech
