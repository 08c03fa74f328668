// One HTTP/2 connection (client or server side) over any Conn, driven by
// nghttp2 without its own I/O: a read loop feeds the library what the
// carrier delivers and a write loop sends what the library has queued. Many
// streams share the connection; each stream is a byte pipe in both
// directions with HTTP/2 flow control kept honest: received data stays in
// the stream's buffer (at most the advertised window) until the reader takes
// it, and only then is the window opened again; sent data is queued up to a
// fixed amount per stream and leaves as the peer's windows allow.
//
// Threading: every stream operation may run on any executor; the session's
// state (and the nghttp2 session) sits under one mutex that is never held
// across an await. The two loops run on the carrier's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/conn.h"

namespace zv::mcp {

using h2Headers = std::vector<std::pair<std::string, std::string>>;

struct h2Limits {
  std::uint32_t stream_window = 1u << 20;       // receive window of each stream
  std::uint32_t connection_window = 32u << 20;  // receive window of the connection
  std::size_t send_queue = 256u << 10;          // upload bytes queued per stream
  std::size_t max_header_bytes = 16384;         // names and values of one header block
  std::uint32_t max_concurrent_streams = 250;   // the server's advertised limit
};

class h2Session;

// One stream. Dropping the last handle of a stream that is still open
// resets it.
class h2Stream {
 public:
  ~h2Stream();
  h2Stream(const h2Stream&) = delete;
  h2Stream& operator=(const h2Stream&) = delete;

  // Completes when the peer's header block (the response for a client, the
  // request for a server) has arrived, or fails when the stream ended before.
  Task<Result<void>> wait_headers();
  int status() const;  // ":status" of a response, 0 before
  // The value of a header (name in lower case); empty when absent.
  std::string header(std::string_view name) const;
  h2Headers headers() const;

  // The received body; an ErrKind::eof error at its end.
  Task<Result<std::size_t>> read_some(Bytes buf);
  // Queues data for sending, waiting while the stream's queue is full.
  Task<Result<void>> write(ConstBytes data);
  // Ends our body once the queue has drained.
  void close_write();
  // Resets the stream (RST_STREAM CANCEL) unless it has ended already;
  // pending and later operations fail with a "closed" error.
  void reset();

  std::int32_t id() const;

  struct State;

 private:
  friend class h2Session;
  h2Stream(std::shared_ptr<void> session, std::shared_ptr<State> st);
  std::shared_ptr<void> session_;
  std::shared_ptr<State> st_;
};

class h2Session {
 public:
  enum class Role { client, server };
  // Server: a request's header block is complete. Runs outside the lock.
  using OnRequest = std::function<void(std::shared_ptr<h2Stream>)>;
  // The session has ended (carrier failed or closed, GOAWAY handled).
  using OnClosed = std::function<void()>;

  // Sends the connection preface and settings and starts the loops.
  static Result<std::shared_ptr<h2Session>> start(Role role, std::shared_ptr<Conn> carrier, h2Limits limits,
                                                  OnRequest on_request = {}, OnClosed on_closed = {});
  ~h2Session();

  // Client: starts a request; the stream's body is open until close_write().
  Result<std::shared_ptr<h2Stream>> request(const h2Headers& headers);
  // Server: answers a request; with_body false ends the stream.
  Result<void> respond(h2Stream& stream, const h2Headers& headers, bool with_body);

  // Closes the carrier; every stream fails. Thread-safe, idempotent.
  void close();
  // Sends GOAWAY and closes once the open streams have ended.
  void shutdown();

  bool usable() const;               // alive and not going away
  std::size_t open_streams() const;  // streams not yet closed
  std::size_t free_streams() const;  // room under the peer's concurrency limit
  TimePoint idle_since() const;      // when the last stream ended (max while streams are open)
  std::optional<Error> error() const;

  struct State;

 private:
  explicit h2Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zv::mcp
