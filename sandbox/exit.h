// The exit: the far end of a relay stream. It reads the destination line,
// dials the destination (loopback only: the sandbox never reaches out),
// answers one status byte and relays the bytes both ways with half-close.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/conn.h"
#include "runtime/log.h"

namespace zv::sandbox {

inline constexpr std::uint8_t kExitAccepted = 0;
inline constexpr std::uint8_t kExitRefused = 1;
// host (at most 255) + brackets + ":" + port + line feed, with room to spare.
inline constexpr std::size_t kMaxDestinationLine = 300;

// A destination line parsed: "host:port" or "[v6]:port"; the host is kept
// without brackets.
struct Destination {
  std::string host;
  std::uint16_t port = 0;
  std::string text() const;  // host:port again, brackets for IPv6
};
Result<Destination> parse_destination(std::string_view line);

// Whether the sandbox may dial a host: loopback literals and "localhost".
bool is_loopback_host(std::string_view host);

class Exit {
 public:
  struct Options {
    Duration line_timeout = std::chrono::seconds(10);
    Duration dial_timeout = std::chrono::seconds(5);
    std::size_t relay_buffer = 64 * 1024;
    // Names the exit answers itself, as a public exit resolves public names:
    // a client that is told to route a name through the relay can reach a
    // loopback service by it (name -> loopback IP).
    std::map<std::string, std::string> hosts;
    LogFn log;  // empty: the process log
  };
  Exit();
  explicit Exit(Options opts);

  // Serves one stream to its end and closes it.
  Task<void> serve(ConnPtr stream);

  // Counters per destination ("host:port" as asked): connections accepted,
  // refused, bytes up (client to destination) and down.
  nlohmann::ordered_json stats() const;
  std::uint64_t accepted() const { return accepted_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 private:
  struct Counters {
    std::uint64_t accepted = 0, refused = 0, bytes_up = 0, bytes_down = 0;
  };
  void count_open(const std::string& dest, bool ok);
  void count_bytes(const std::string& dest, std::uint64_t up, std::uint64_t down);
  void log(const std::string& line) const;

  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, Counters> per_dest_;
  std::atomic<std::uint64_t> accepted_{0}, refused_{0};
};

// Copies both ways until both directions ended; an end of stream on one side
// is passed on as a half-close to the other. A failure in either direction
// closes both connections, which ends the other direction too. Returns the
// bytes copied a->b and b->a.
struct RelayCounts {
  std::uint64_t a_to_b = 0, b_to_a = 0;
};
Task<RelayCounts> relay(Conn& a, Conn& b, std::size_t buffer);

}  // namespace zv::sandbox
