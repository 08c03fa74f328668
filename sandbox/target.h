// The HTTP target the client downloads from and uploads to through the relay
// network. It streams deterministic bytes, so a test can check every byte
// without the server keeping a copy:
//
//   GET  /bytes/<N>[?seed=S]   N bytes of the pattern (seed 1 when absent)
//   GET  /sha256/<N>[?seed=S]  hex SHA-256 of those N bytes and a line feed
//   POST /echo                 the request body, streamed back as it arrives
//   POST /sha256               hex SHA-256 of the request body and a line feed
//
// Pattern: the byte stream is a sequence of 64-bit little-endian words; word j
// is base(j mod 8192) XOR ((j div 8192) * 0xD6E8FEB86659FD93), where base(k)
// is splitmix64 of seed + (k + 1) * 0x9E3779B97F4A7C15. One 64 KiB block is
// made per seed; later blocks differ from it by one XOR per word, so nothing
// repeats within 2^64 blocks and the serving loop stays cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/tcp.h"

namespace zv::sandbox {

inline constexpr std::size_t kPatternBlock = 64 * 1024;

std::uint64_t splitmix64(std::uint64_t x);
// Fills out with the block-th 64 KiB block of the pattern.
void fill_pattern_block(std::uint64_t seed, std::uint64_t block, std::span<std::byte, kPatternBlock> out);
// Hex SHA-256 of the first n bytes of the pattern.
std::string pattern_sha256(std::uint64_t seed, std::uint64_t n);

class Target {
 public:
  struct Options {
    std::size_t max_header = 16 * 1024;
    Duration idle_timeout = std::chrono::seconds(60);  // waiting for a request
    // Largest N of /bytes and /sha256 (1 TiB).
    std::uint64_t max_bytes = std::uint64_t(1) << 40;
  };
  Target(Executor ex, Options opts);
  explicit Target(Executor ex) : Target(std::move(ex), Options{}) {}
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Serves until close().
  Task<void> serve(std::unique_ptr<TcpListener> ln);
  // Closes the listener and every connection. Thread-safe, idempotent.
  void close();

  nlohmann::ordered_json stats() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zv::sandbox
