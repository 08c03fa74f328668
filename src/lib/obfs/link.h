// The obfuscated link: a TCP connection to a bridge turned into an encrypted,
// framed stream whose bytes look random, with cover frames blurring its
// timing. The dialling side is "a"; a bridge runs the same code as side "b".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv::obfs {

enum class Side { a, b };

struct Options {
  // Cover frames follow each other after cover_min plus a uniform draw below
  // cover_jitter; each carries cover_len_min plus a uniform draw below
  // cover_len_jitter zero bytes.
  bool cover = true;
  Duration cover_min = std::chrono::milliseconds(3000);
  Duration cover_jitter = std::chrono::milliseconds(6000);
  std::size_t cover_len_min = 64;
  std::size_t cover_len_jitter = 1400;
};

class Conn final : public zv::Conn {
 public:
  ~Conn() override;

  Executor get_executor() override;
  // Bytes of data frames; cover frames are dropped. After a failed frame
  // (bad tag, malformed, unknown type) every later read fails the same way.
  Task<Result<std::size_t>> read_some(Bytes buf) override;
  // Cut into data frames of at most 32768 bytes, one write on the raw
  // connection per frame.
  using zv::Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  // Ends the raw connection's sending side between two frames.
  Task<Result<void>> close_write() override;
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  struct Link;
  struct Reader;

 private:
  friend Task<Result<std::unique_ptr<Conn>>> Handshake(const Context&, ConnPtr, Side, Duration, Options);
  Conn(std::shared_ptr<Link> link, std::unique_ptr<Reader> reader);

  std::shared_ptr<Link> link_;
  std::unique_ptr<Reader> reader_;
};

// Dials the bridge at host:port (from local_ip when given, any port) and runs
// the handshake as side "a". The time limit bounds the dial and the
// handshake; cancelling ctx during the handshake closes the connection and
// returns the context's error.
Task<Result<std::unique_ptr<Conn>>> DialWithLocalContext(const Context& ctx, std::string addr,
                                                         std::optional<std::string> local_ip, Duration limit,
                                                         Options opts = {});

// Runs the handshake over an established connection.
Task<Result<std::unique_ptr<Conn>>> Handshake(const Context& ctx, ConnPtr raw, Side side, Duration limit,
                                              Options opts = {});

// The bridge's side of a freshly accepted connection.
inline Task<Result<std::unique_ptr<Conn>>> Accept(const Context& ctx, ConnPtr raw, Duration limit,
                                                  Options opts = {}) {
  return Handshake(ctx, std::move(raw), Side::b, limit, opts);
}

}  // namespace zv::obfs
