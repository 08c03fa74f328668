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

// The two hellos of an offer, as whole handshake messages.
struct Offer {
  Bytes outer_hello;  // what goes on the wire
  Bytes inner_hello;  // the transcript's first message when the server accepts
  std::string public_name;
};

// Seals inner into outer. Both are complete hellos: inner names the real
// server and carries the inner ECH extension (kInner); outer names the
// public name and carries an ECH extension whose body is replaced here.
// inner's session id is taken from outer's. ephemeral_private: known
// answers only.
Result<Offer> seal(const Choice& choice, ClientHelloParts inner, ClientHelloParts outer,
                   std::optional<ByteView> ephemeral_private = std::nullopt);

// The confirmation a server that accepted puts in the last 8 bytes of its
// ServerHello random: over the inner hello and the ServerHello message with
// those 8 bytes zeroed, under the negotiated suite's hash.
Bytes accept_confirmation(CipherSuite suite, ByteView inner_hello, ByteView server_hello);
bool accepted(CipherSuite suite, ByteView inner_hello, ByteView server_hello);

// The server side: the inner hello inside an outer hello, for a server
// holding the configuration's private key. Nothing when the hello carries
// no ECH extension for one of configs; an error when it does and it does
// not open.
struct ServerKey {
  Config config;
  Bytes private_key;
};
Result<std::optional<Bytes>> open_outer(ByteView outer_hello, const std::vector<ServerKey>& keys);

// A configuration list of one configuration, for servers and tests.
Bytes encode_config_list(std::span<const Bytes> configs);
Bytes encode_config(u8 config_id, ByteView public_key, std::span<const std::pair<std::uint16_t, std::uint16_t>> suites,
                    u8 maximum_name_length, std::string_view public_name);

}  // namespace zv::tls13::ech
