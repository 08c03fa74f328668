// A VLESS connection with the "xtls-rprx-vision" flow, over an established
// outer TLS 1.3 session: the request header rides with the first padded
// block of our first write, the response header is skipped once, and the
// two directions leave padding on their own. When the relay ends its
// padding with command 2, its later bytes come straight from the carrier
// under the outer TLS (what the TLS layer already holds first); when our
// padder ends with command 2, our later writes go to the carrier as they
// are. Command 1 leaves the stream inside TLS, unframed.
//
// Threading: as for every Conn; the one read and the one write share the
// sniffer, which both only touch on the connection's executor.
#pragma once

#include <memory>
#include <vector>

#include "lib/tls13/conn.h"
#include "lib/vless/header.h"
#include "lib/vless/vision.h"
#include "lib/vless/vision_padder.h"
#include "runtime/conn.h"

namespace zv::vless {

class VisionConn final : public Conn {
 public:
  // id: the user id; address and port: the target the relay connects to.
  // random: the padding lengths' source (the secure random source when
  // empty).
  static Result<std::unique_ptr<VisionConn>> make(std::unique_ptr<tls13::TlsClientConn> tls, const UserId& id,
                                                  const Address& address, std::uint16_t port,
                                                  VisionPadder::Random random = {});
  ~VisionConn() override;

  Executor get_executor() override;
  Task<Result<std::size_t>> read_some(zv::Bytes buf) override;
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  // Inside TLS: a close_notify (after the request header, when nothing was
  // written yet). After our switch to the carrier: the carrier's close_write.
  Task<Result<void>> close_write() override;
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  // Where each direction is now, for tests and logs.
  bool reading_raw() const { return read_mode_ == ReadMode::raw; }
  bool writing_raw() const { return write_raw_; }

 private:
  enum class ReadMode { header, padded, tls, raw };

  VisionConn(std::unique_ptr<tls13::TlsClientConn> tls, const UserId& id, Bytes request,
             VisionPadder::Random random);
  // The carrier, wherever it is owned now.
  Conn& carrier() { return raw_ ? *raw_ : tls_->inner(); }
  // Leaves TLS for reading after the relay's command 2.
  void switch_read_to_raw();
  // Takes what was read from TLS in rbuf_[0, n) apart.
  Result<void> take_in(std::size_t n);
  std::size_t hand_out(zv::Bytes buf);

  std::unique_ptr<tls13::TlsClientConn> tls_;
  ConnPtr raw_;     // the carrier, once the TLS session is spent
  Conn* carrier_;   // the same object, for close() from any thread
  std::string local_, remote_;
  Executor ex_;

  TlsSniffer sniffer_;
  VisionPadder padder_;
  VisionUnpadder unpadder_;

  // Write side.
  Bytes request_;  // the VLESS request header, until it is sent
  bool request_sent_ = false;
  bool write_raw_ = false;
  bool tls_write_pending_ = false;

  // Read side.
  ReadMode read_mode_ = ReadMode::header;
  Bytes rbuf_;         // one read from TLS
  Bytes head_;         // response header bytes gathered so far
  Bytes ready_;        // bytes of our stream not yet handed out
  std::size_t ready_pos_ = 0;
};

}  // namespace zv::vless
