/*
 * Carries one proxied TCP stream through a TLS session and moves each direction down to the bare
 * carrier when its padding ends with the direct command. Reads go from the response header to
 * padded blocks, then either to plain TLS or to the raw carrier. Writes pass through the padder
 * until it signals the switch. Bytes decoded but not yet delivered wait in ready_, and both
 * directions feed the sniffer whose findings the padder uses. The TLS session must stay in place
 * as long as either direction still needs it.
 */
#include "lib/vless/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace zv::vless {
namespace {

// Peers pad for read buffers of this size.
constexpr std::size_t kReadBuffer = 8192;

std::uint32_t secure_random32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0;
  return v;
}

void append(Bytes& out, std::span<const std::byte> in) {
  const auto* p = reinterpret_cast<const u8*>(in.data());
  out.insert(out.end(), p, p + in.size());
}

}  // namespace

Result<std::unique_ptr<VisionConn>> VisionConn::make(std::unique_ptr<tls13::TlsClientConn> tls, const UserId& id,
                                                     const Address& address, std::uint16_t port,
                                                     VisionPadder::Random random) {
  if (!tls) return fail("vless: no TLS connection");
  Request req;
  req.id = id;
  req.flow = std::string(kFlowVision);
  req.command = Command::tcp;
  req.address = address;
  req.port = port;
  // The header is encoded before the connection exists, so a request that cannot be encoded fails
  // here without anything being sent.
  auto header = encode_request(req);
  if (!header) return std::unexpected(header.error());
  if (!random) random = secure_random32;
  return std::unique_ptr<VisionConn>(new VisionConn(std::move(tls), id, std::move(*header), std::move(random)));
}

// The addresses and executor are copied now, so the getters keep working after the carrier has
// been moved out of the TLS session. carrier_ points at the same object before and after that
// move.
VisionConn::VisionConn(std::unique_ptr<tls13::TlsClientConn> tls, const UserId& id, Bytes request,
                       VisionPadder::Random random)
    : tls_(std::move(tls)),
      carrier_(&tls_->inner()),
      local_(tls_->local_address()),
      remote_(tls_->remote_address()),
      ex_(tls_->get_executor()),
      padder_(id, /*allow_direct=*/true, std::move(random)),
      unpadder_(id),
      request_(std::move(request)),
      rbuf_(kReadBuffer) {
  // After the relay's command 2 the bytes behind its last record are raw:
  // they must stay unread for switch_read_to_raw to hand over.
  tls_->set_one_record_per_read(true);
}

VisionConn::~VisionConn() = default;

Executor VisionConn::get_executor() { return ex_; }

// Copies what fits and keeps the rest: with 10 bytes ready and a 4-byte buffer, three calls return
// 4, 4 and 2, and the last one resets the buffer. Callers make sure that something is ready, as
// read_some does.
std::size_t VisionConn::hand_out(zv::Bytes buf) {
  const std::size_t n = std::min(buf.size(), ready_.size() - ready_pos_);
  std::memcpy(buf.data(), ready_.data() + ready_pos_, n);
  ready_pos_ += n;
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
  }
  return n;
}

// Runs once, when the relay's direct command arrives. Plaintext that TLS has already decrypted
// comes before the raw bytes it read ahead, and both must be queued before the carrier is read
// again, or the stream would be reordered.
void VisionConn::switch_read_to_raw() {
  read_mode_ = ReadMode::raw;
  if (write_raw_ && !tls_write_pending_) {
    // Neither direction needs the TLS session any more.
    auto u = tls_->take_buffered();
    append(ready_, u.plaintext);
    append(ready_, u.raw);
    raw_ = std::move(u.inner);
    return;
  }
  // Our side still sends records: only the reading half leaves TLS.
  auto l = tls_->take_read_buffered();
  append(ready_, l.plaintext);
  append(ready_, l.raw);
}

// Handles one chunk from TLS according to read_mode_, and may pass through several modes in one
// call when a chunk holds the end of the header and the first block. Stream bytes go to ready_; a
// chunk of header or padding alone adds none.
Result<void> VisionConn::take_in(std::size_t n) {
  ByteView in(rbuf_.data(), n);
  Bytes body;
  if (read_mode_ == ReadMode::header) {
    head_.insert(head_.end(), in.begin(), in.end());
    auto resp = decode_response(head_);
    if (!resp) return std::unexpected(resp.error());
    // The header is still incomplete; its bytes stay in head_ until the next read.
    if (!*resp) return {};
    // What follows the header is copied to body, because head_ is cleared next and in will then
    // point at the copy.
    body.assign(head_.begin() + static_cast<std::ptrdiff_t>((*resp)->size), head_.end());
    head_.clear();
    head_.shrink_to_fit();
    read_mode_ = ReadMode::padded;
    in = ByteView(body);
  }
  if (read_mode_ == ReadMode::tls) {
    if (sniffer_.filtering()) sniffer_.observe(in);
    ready_.insert(ready_.end(), in.begin(), in.end());
    return {};
  }
  // Padded.
  const std::size_t before = ready_.size();
  auto step = unpadder_.feed(in, ready_);
  if (!step) return std::unexpected(step.error());
  // Only the bytes this step added are shown to the sniffer, not those still waiting from before.
  if (ready_.size() > before && sniffer_.filtering())
    sniffer_.observe(ByteView(ready_).subspan(before));
  if (!step->ended) return {};
  // The bytes behind the final block are no longer framed. If the chunk has 100 bytes and the
  // unpadder used 60, the last 40 are stream data as they stand.
  const ByteView rest = in.subspan(step->used);
  if (unpadder_.end_command() == VisionCommand::padding_direct) {
    // Everything after the block is the carrier's raw stream: the rest of
    // this record's plaintext, then what TLS holds, then the carrier.
    ready_.insert(ready_.end(), rest.begin(), rest.end());
    switch_read_to_raw();
    return {};
  }
  // Command 1, or a relay that does not pad: the stream goes on in TLS.
  ready_.insert(ready_.end(), rest.begin(), rest.end());
  read_mode_ = ReadMode::tls;
  return {};
}

Task<Result<std::size_t>> VisionConn::read_some(zv::Bytes buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    // Queued bytes go first, also in raw mode, since they precede whatever the carrier delivers
    // next.
    if (ready_pos_ < ready_.size()) co_return hand_out(buf);
    if (read_mode_ == ReadMode::raw) co_return co_await carrier().read_some(buf);
    auto n = co_await tls_->read_some(zv::Bytes(reinterpret_cast<std::byte*>(rbuf_.data()), rbuf_.size()));
    if (!n) co_return fail(n.error());
    // A chunk may yield no stream bytes, so the loop reads again instead of returning zero.
    if (auto r = take_in(*n); !r) co_return fail(r.error());
  }
}

Task<Result<void>> VisionConn::write(std::span<const ConstBytes> bufs) {
  if (write_raw_) co_return co_await carrier().write(bufs);
  Bytes data;
  for (const auto& b : bufs) append(data, b);
  // The padder sees the joined buffers as one piece, together with what the sniffer has learned
  // from both directions.
  auto out = padder_.write(data, sniffer_);
  if (!out) co_return fail(out.error());
  Bytes wire;
  // The request header goes out once, ahead of the first padded bytes and in the same TLS write.
  if (!request_sent_) {
    wire = std::move(request_);
    request_sent_ = true;
  }
  wire.insert(wire.end(), out->data.begin(), out->data.end());
  if (!wire.empty()) {
    tls_write_pending_ = true;
    auto w = co_await tls_->write(std::as_bytes(std::span<const u8>(wire)));
    tls_write_pending_ = false;
    if (!w) co_return fail(w.error());
  }
  // The block that announces the switch must itself travel inside TLS, so the flag is set only
  // after that write succeeded. Later writes bypass TLS.
  if (out->switch_to_direct) write_raw_ = true;
  co_return Result<void>{};
}

Task<Result<void>> VisionConn::close_write() {
  if (write_raw_) co_return co_await carrier().close_write();
  // An empty write is enough to send the header, since write puts it in front of whatever the
  // padder returns.
  if (!request_sent_) {
    // The relay learns the target even for a stream that sends nothing.
    if (auto w = co_await write(ConstBytes{}); !w) co_return fail(w.error());
  }
  co_return co_await tls_->close_write();
}

// Closes the carrier through carrier_, which is right whether the TLS session or raw_ owns it.
void VisionConn::close() {
  tls_->close();
  carrier_->close();
}

// Deadlines are set on the carrier beneath TLS, so they hold in every mode and need no change at
// the switch.
void VisionConn::set_read_deadline(TimePoint t) { carrier_->set_read_deadline(t); }
void VisionConn::set_write_deadline(TimePoint t) { carrier_->set_write_deadline(t); }
std::string VisionConn::local_address() const { return local_; }
std::string VisionConn::remote_address() const { return remote_; }

}  // namespace zv::vless
