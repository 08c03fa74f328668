// Many independent byte streams over one reliable, ordered connection. Each
// stream has credit-based flow control; the session keeps itself alive with
// pings and ends itself when the peer falls silent. The protocol is
// symmetric: a session given a stream handler also accepts the streams the
// peer opens.
//
// Stream ids count up from 1 on each side independently, so only one side of
// a session should open streams (the client opens, the bridge accepts).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/conn.h"
#include "runtime/event.h"
#include "runtime/log.h"

namespace zv::mux {

class Stream;
struct SessionCore;
struct StreamCore;

// Runs in a task of its own for every stream the peer opens.
using StreamHandler = std::function<Task<void>(std::unique_ptr<Stream>)>;

struct Options {
  // How often a ping is sent, and how long the peer may stay silent (no
  // complete frame received) before the session is closed. The silence is
  // checked at each ping tick.
  Duration ping_interval = std::chrono::seconds(10);
  Duration silence_limit = std::chrono::seconds(40);
  // Where the session's log lines go; empty means the process log.
  LogFn log;
};

// The session's errors, for comparison with Error::has_message.
inline constexpr std::string_view kErrSessionClosed = "mux: session closed";
inline constexpr std::string_view kErrStreamClosed = "mux: stream closed";
inline constexpr std::string_view kErrStreamReset = "mux: stream reset by peer";
inline constexpr std::string_view kErrTooManyStreams = "mux: too many streams";
inline constexpr std::string_view kErrOpenTimeout = "mux: open timeout";
inline constexpr std::string_view kErrPayloadTooBig = "mux: payload too big";
inline constexpr std::string_view kErrTimeout = "mux: i/o timeout";

class Session {
 public:
  // Takes the carrier and starts the read loop and the liveness loop on the
  // carrier's executor.
  static std::unique_ptr<Session> create(ConnPtr conn, StreamHandler handler = nullptr,
                                         Options opts = {});
  // Closes the session; its streams then fail with "mux: session closed".
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream towards target; no answer from the peer is awaited.
  Task<Result<std::unique_ptr<Stream>>> open(std::string target);
  // open() bounded by a time limit ("mux: open timeout"); a stream opened
  // after the limit is closed.
  Task<Result<std::unique_ptr<Stream>>> open_timeout(std::string target, Duration limit);

  // Ends the session and closes the carrier. Idempotent, thread-safe.
  void close();
  bool is_closed() const;
  // Set when the session has ended.
  Event done() const;

  std::int64_t num_streams() const;
  // The last measured ping round trip (zero before the first pong).
  Duration rtt() const;
  Executor get_executor() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionCore> core_;
};

// One multiplexed stream, usable wherever a connection is. Destroying it
// closes it.
class Stream final : public Conn {
 public:
  Stream(std::shared_ptr<SessionCore> sess, std::shared_ptr<StreamCore> core);
  ~Stream() override;

  Executor get_executor() override;
  Task<Result<std::size_t>> read_some(Bytes buf) override;
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  // Sends a fin: the peer reads end of stream; reading here goes on.
  Task<Result<void>> close_write() override;
  // Finishes the stream locally and sends a fin when one is still due.
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  std::uint32_t id() const;
  const std::string& target() const;

 private:
  std::shared_ptr<SessionCore> sess_;
  std::shared_ptr<StreamCore> core_;
};

}  // namespace zv::mux
