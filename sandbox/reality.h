// A REALITY relay on loopback, the server half of what the client's REALITY
// dialer talks to: it reads the ClientHello, opens the sealed session id
// with its private key and checks the server name, short id, client version
// and clock. A hello that passes gets TLS 1.3 with the proof certificate for
// its auth key, then VLESS with the vision flow to a loopback destination;
// any other connection is handed, bytes unchanged, to an ordinary HTTPS site
// (the fallback), as a relay hiding behind a real site does.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/reality/seal.h"
#include "lib/vless/bytes.h"
#include "runtime/log.h"
#include "runtime/tcp.h"

namespace zv::sandbox {

class RealityRelay {
 public:
  struct Options {
    // The relay's X25519 private key; all zero: a fresh one.
    std::array<reality::u8, 32> private_key{};
    std::vector<std::string> server_names;
    std::vector<reality::ShortId> short_ids;
    // Client versions accepted (the first three bytes of the session id),
    // inclusive.
    reality::Version min_version = {0, 0, 0};
    reality::Version max_version = {255, 255, 255};
    // How far the client's clock may be from ours.
    std::chrono::seconds max_time_skew{120};
    std::vector<vless::UserId> users;
    // Key share groups in the relay's order of preference (X25519 and
    // X25519MLKEM768).
    std::vector<std::uint16_t> groups = {0x001d, 0x11ec};
    // From the accept to a whole request header (or to the hand-over to the
    // site): a connection still short of it is closed.
    std::chrono::milliseconds setup_timeout{std::chrono::seconds(30)};
    // host:port of the HTTPS site that gets every connection failing a check.
    std::string fallback;
    // Unix time in seconds; empty: the system clock.
    std::function<std::int64_t()> now;
    LogFn log;
  };

  static Result<std::unique_ptr<RealityRelay>> start(Executor ex, std::unique_ptr<TcpListener> ln, Options opts);
  ~RealityRelay();

  // Closes the listener and every connection. Thread-safe, idempotent.
  void close();

  std::string address() const { return addr_; }
  reality::PublicKey public_key() const { return public_key_; }
  // The public key as clients are given it: unpadded URL-safe base64.
  std::string public_key_text() const;

  // addr, public_key, short_id (the first), server_name (the first), uuid
  // (the first user).
  nlohmann::ordered_json json() const;
  // accepted, fallbacks, relayed, refused (destinations that are not
  // loopback or requests that do not parse), and groups: the handshakes
  // answered by key share group (x25519, x25519mlkem768).
  nlohmann::ordered_json stats() const;

  struct State;

 private:
  RealityRelay() = default;
  std::shared_ptr<State> s_;
  std::string addr_;
  reality::PublicKey public_key_{};
};

// Unpadded URL-safe base64.
std::string base64url(std::span<const reality::u8> bytes);

}  // namespace zv::sandbox
