// The network connection every layer speaks: TCP and TLS streams, multiplexed
// streams, obfuscated links and VMess connections all implement it, so layers
// stack freely (a mux session over an obfuscated link over TCP).
//
// Threading: read/write/close_write and the deadline setters are called on the
// connection's executor, at most one read and one write at a time. close() may
// be called from any thread and ends pending operations with a "closed" error.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "runtime/io.h"

namespace zv {

using Bytes = std::span<std::byte>;
using ConstBytes = std::span<const std::byte>;

inline ConstBytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view as_string(ConstBytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Executor get_executor() = 0;
  // Reads at least one byte; an orderly end of the peer's stream is an
  // ErrKind::eof error.
  virtual Task<Result<std::size_t>> read_some(Bytes buf) = 0;
  // Writes every byte of every buffer, in order, or fails.
  virtual Task<Result<void>> write(std::span<const ConstBytes> bufs) = 0;
  // A coroutine itself, so the one-element list lives as long as the write.
  Task<Result<void>> write(ConstBytes buf) {
    const ConstBytes one[1] = {buf};
    co_return co_await write(std::span<const ConstBytes>(one));
  }
  // Ends our direction of the stream; the peer reads end of stream.
  virtual Task<Result<void>> close_write() = 0;
  // Closes both directions at once. Idempotent, thread-safe.
  virtual void close() = 0;

  // Deadlines apply to pending and later operations; TimePoint::max() (the
  // default) means none. A passed deadline fails operations with a timeout.
  virtual void set_read_deadline(TimePoint t) = 0;
  virtual void set_write_deadline(TimePoint t) = 0;
  void set_deadline(TimePoint t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }

  // "host:port" of each end, as far as the layer knows them.
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes.
Task<Result<void>> read_full(Conn& c, Bytes buf);

}  // namespace zv
