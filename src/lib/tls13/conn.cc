/*
 * Runs a TLS 1.3 client handshake over a carrier connection, then carries application data over it
 * as sealed records. The handshake hands its ciphers and its read buffer to the new connection, so
 * bytes that arrived behind the last handshake record are not lost. Reads open records in place in
 * rbuf_ and keep what the caller had no room for in plain_. Writes hold wmu_ and pass data through
 * stage_ and out_ to the carrier. A read can also queue an answer in out_, which is why both
 * directions share it. Lasting failures stay in read_err_ and write_err_ and end their own
 * direction.
 */
#include "lib/tls13/conn.h"

#include <algorithm>
#include <cstring>

namespace zv::tls13 {
namespace {

// Room for one whole record of the largest size a peer may send.
constexpr std::size_t kRecordRoom = kHeaderLen + kMaxCiphertext;
// Several records' room, so one carrier read can take a burst of them.
constexpr std::size_t kReadBuffer = 4 * kRecordRoom;
// Sealed bytes gathered before a carrier write during a long write.
constexpr std::size_t kFlushAt = 1 << 16;

ConstBytes as_const_bytes(ByteView v) { return {reinterpret_cast<const std::byte*>(v.data()), v.size()}; }

// Reads what the carrier has into buf after [pos, end), moving the pending
// part to the front when the room behind it could not take a whole record.
Task<Result<std::size_t>> fill(Conn& c, Bytes& buf, std::size_t& pos, std::size_t& end) {
  // With nothing pending the window restarts at the front without a copy. Both callers come here
  // only when no whole record is pending, so after the move there is room to complete one.
  if (pos == end) {
    pos = end = 0;
  } else if (buf.size() - end < kRecordRoom && pos > 0) {
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
  auto n = co_await c.read_some(zv::Bytes(reinterpret_cast<std::byte*>(buf.data() + end), buf.size() - end));
  if (!n) co_return fail(n.error());
  end += *n;
  co_return *n;
}

Error closed_error() { return Error("tls: connection closed", ErrKind::closed); }

}  // namespace

// Sends the hello, then feeds the carrier's records to ClientHandshake and writes what it returns
// until it is done. It does not close the carrier on failure; the callers do that.
Task<Result<TlsClientConn::Established>> TlsClientConn::run_handshake(
    Conn& inner, Bytes client_hello, std::vector<KeyShare> shares, ClientHandshake::CertificateCheck check,
    std::optional<EchOffer> ech, bool allow_retry) {
  // The hello in plaintext records; a post-quantum key share can make it
  // outgrow one record.
  Bytes hello_records;
  // A hello of kMaxPlaintext + 100 bytes goes out as two records, the second with 100 bytes.
  for (ByteView rest(client_hello); !rest.empty();) {
    const std::size_t n = std::min(rest.size(), kMaxPlaintext);
    auto rec = encode_plain_record(ContentType::handshake, rest.first(n));
    if (!rec) co_return fail(rec.error());
    put(hello_records, *rec);
    rest = rest.subspan(n);
  }
  if (hello_records.empty()) co_return fail("tls: empty client hello");
  if (auto w = co_await inner.write(as_const_bytes(hello_records)); !w)
    co_return fail_wrap("tls: send client hello", w.error());

  // hello_records already holds a copy of the bytes, so the hello itself can be moved into the
  // state machine, which needs it for the transcript.
  ClientHandshake hs(std::move(client_hello), std::move(shares), std::move(check));
  // An ECH offer turns on retries by itself, whatever allow_retry says.
  if (allow_retry || ech) hs.allow_hello_retry();
  if (ech)
    hs.offer_ech(std::move(ech->inner_hello), std::move(ech->real_name), std::move(ech->public_name),
                 std::move(ech->public_check), std::move(ech->sealer));
  Bytes rbuf(kReadBuffer);
  std::size_t pos = 0, end = 0;
  while (!hs.done()) {
    auto rec = decode_record(ByteView(rbuf).subspan(pos, end - pos));
    if (!rec) co_return fail(rec.error());
    if (!*rec) {
      auto n = co_await fill(inner, rbuf, pos, end);
      if (!n) {
        if (is_eof(n.error()))
          co_return fail(
              Error::with_cause("tls: server closed the connection during the handshake", n.error()));
        co_return fail_wrap("tls: handshake", n.error());
      }
      continue;
    }
    // The record is opened where it lies, so rbuf must not be filled or moved until on_record has
    // returned.
    const std::span<u8> record(rbuf.data() + pos, (*rec)->wire_size);
    pos += (*rec)->wire_size;
    auto out = hs.on_record(record);
    if (!out) co_return fail(out.error());
    // done() is looked at only after this write, so the client's last handshake records leave
    // before the connection is handed out.
    if (!out->empty()) {
      if (auto w = co_await inner.write(as_const_bytes(*out)); !w)
        co_return fail_wrap("tls: handshake", w.error());
    }
  }
  // The schedule and both ciphers can be taken without a check only because the loop ended with
  // done().
  const KeySchedule& ks = *hs.schedule();
  co_return Established{
      hs.suite(),
      hs.alpn(),
      ApplicationTraffic(hs.suite(), ks.client_application_secret(), ks.server_application_secret(),
                         hs.take_reader(), hs.take_writer()),
      std::move(rbuf),
      pos,
      end};
}

// Without a context nothing here interrupts a stuck handshake; only the carrier's own deadline or
// a close ends the wait.
Task<Result<std::unique_ptr<TlsClientConn>>> TlsClientConn::handshake(
    ConnPtr inner, Bytes client_hello, X25519Key key, ClientHandshake::CertificateCheck check) {
  std::vector<KeyShare> shares;
  shares.push_back(KeyShare::x25519(std::move(key)));
  auto est = co_await run_handshake(*inner, std::move(client_hello), std::move(shares), std::move(check));
  if (!est) {
    inner->close();
    co_return fail(est.error());
  }
  co_return std::unique_ptr<TlsClientConn>(new TlsClientConn(std::move(inner), std::move(*est)));
}

Task<Result<std::unique_ptr<TlsClientConn>>> TlsClientConn::handshake(
    const Context& ctx, ConnPtr inner, Bytes client_hello, X25519Key key,
    ClientHandshake::CertificateCheck check) {
  std::vector<KeyShare> shares;
  shares.push_back(KeyShare::x25519(std::move(key)));
  co_return co_await handshake(ctx, std::move(inner), std::move(client_hello), std::move(shares), std::move(check));
}

// Only passes on the task of handshake_within, which keeps ctx by reference, so the context must
// live until that task has finished.
Task<Result<std::unique_ptr<TlsClientConn>>> TlsClientConn::handshake(
    const Context& ctx, ConnPtr inner, Bytes client_hello, std::vector<KeyShare> shares,
    ClientHandshake::CertificateCheck check) {
  return handshake_within(ctx, std::move(inner), std::move(client_hello), std::move(shares), std::move(check),
                          std::nullopt);
}

Task<Result<std::unique_ptr<TlsClientConn>>> TlsClientConn::handshake(
    const Context& ctx, ConnPtr inner, Bytes client_hello, std::vector<KeyShare> shares,
    ClientHandshake::CertificateCheck check, EchOffer ech) {
  return handshake_within(ctx, std::move(inner), std::move(client_hello), std::move(shares), std::move(check),
                          std::move(ech));
}

Task<Result<std::unique_ptr<TlsClientConn>>> TlsClientConn::handshake_allowing_retry(
    const Context& ctx, ConnPtr inner, Bytes client_hello, std::vector<KeyShare> shares,
    ClientHandshake::CertificateCheck check) {
  return handshake_within(ctx, std::move(inner), std::move(client_hello), std::move(shares), std::move(check),
                          std::nullopt, true);
}

// Ties the handshake to the context by closing the carrier when the context ends, which makes a
// pending read or write fail. The inner block drops the registration before the carrier is moved
// into the connection.
Task<Result<std::unique_ptr<TlsClientConn>>> TlsClientConn::handshake_within(
    const Context& ctx, ConnPtr inner, Bytes client_hello, std::vector<KeyShare> shares,
    ClientHandshake::CertificateCheck check, std::optional<EchOffer> ech, bool allow_retry) {
  std::optional<Result<Established>> est;
  {
    // The carrier outlives the registration, which may fire on another thread.
    auto reg = ctx.on_done([c = inner.get()] { c->close(); });
    est.emplace(co_await run_handshake(*inner, std::move(client_hello), std::move(shares), std::move(check),
                                       std::move(ech), allow_retry));
  }
  // Checked before the handshake's result: after a cancellation that result would only tell of a
  // closed carrier, and even a finished handshake is of no use once the callback may have closed
  // it.
  if (auto e = ctx.err()) {
    inner->close();
    co_return fail(*e);
  }
  if (!*est) {
    inner->close();
    co_return fail(est->error());
  }
  co_return std::unique_ptr<TlsClientConn>(new TlsClientConn(std::move(inner), std::move(**est)));
}

// The executor and both addresses are kept as copies, so they can still be asked for after
// take_buffered has moved inner_ away. They are read through inner_, which must therefore stay
// declared before them.
TlsClientConn::TlsClientConn(ConnPtr inner, Established e)
    : inner_(std::move(inner)),
      ex_(inner_->get_executor()),
      local_(inner_->local_address()),
      remote_(inner_->remote_address()),
      suite_(e.suite),
      alpn_(std::move(e.alpn)),
      traffic_(std::move(e.traffic)),
      rbuf_(std::move(e.rbuf)),
      rpos_(e.rpos),
      rend_(e.rend) {}

TlsClientConn::~TlsClientConn() = default;

Executor TlsClientConn::get_executor() { return ex_; }

// Serves leftover plaintext first, then opens buffered records, and waits on the carrier only
// while it has nothing to return. An empty buf gives 0 at once, whatever the state.
Task<Result<std::size_t>> TlsClientConn::read_some(zv::Bytes buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto* dst = reinterpret_cast<u8*>(buf.data());
  std::size_t n = 0;
  // Comes before the check of read_err_, so data opened before the end of the stream is still
  // delivered. With 1000 bytes opened and a buf of 400, three reads return 400, 400 and 200.
  if (ppos_ < plain_.size()) {
    n = std::min(buf.size(), plain_.size() - ppos_);
    std::memcpy(dst, plain_.data() + ppos_, n);
    ppos_ += n;
    if (ppos_ == plain_.size()) {
      plain_.clear();
      ppos_ = 0;
    }
    co_return n;
  }
  for (;;) {
    if (read_err_) {
      // Data already copied goes out first; the stored error is reported by the next call.
      if (n > 0) co_return n;
      co_return fail(*read_err_);
    }
    if (!inner_) {
      read_err_ = closed_error();
      continue;
    }
    auto rec = decode_record(ByteView(rbuf_).subspan(rpos_, rend_ - rpos_));
    if (!rec) {
      read_err_ = rec.error();
      continue;
    }
    if (*rec) {
      const std::span<u8> record(rbuf_.data() + rpos_, (*rec)->wire_size);
      rpos_ += (*rec)->wire_size;
      auto in = traffic_.on_record(record);
      if (!in) {
        read_err_ = in.error();
        continue;
      }
      const std::size_t take = std::min(in->data.size(), buf.size() - n);
      if (take > 0) std::memcpy(dst + n, in->data.data(), take);  // an empty record's view may be null
      n += take;
      // A remainder means that buf is full, so this call returns below and plain_ is not
      // overwritten. The copy is needed because the view would not survive the next fill.
      if (take < in->data.size())
        plain_.assign(in->data.begin() + static_cast<std::ptrdiff_t>(take), in->data.end());
      // Queued before the flush is tried, so the answer keeps its place even when a writer holds
      // the lock. A failed flush is kept in write_err_ and does not end reading.
      if (!in->to_send.empty()) {
        put(out_, in->to_send);
        co_await flush_from_reader();
      }
      if (in->closed) read_err_ = Error::of(ErrKind::eof);
      // A record without application data leaves n as it was, so the loop goes on instead of
      // returning 0 bytes.
      if (n == buf.size() || (n > 0 && one_record_per_read_)) co_return n;
      continue;  // more whole records may be buffered already
    }
    // Waiting for more here would hold back data the caller can already use.
    if (n > 0) co_return n;
    auto got = co_await fill(*inner_, rbuf_, rpos_, rend_);
    if (!got) {
      const Error& e = got.error();
      if (is_eof(e)) {
        // Without close_notify the end is only clean on a record boundary.
        read_err_ = rpos_ == rend_ ? Error::with_cause("tls: connection ended without close_notify", e)
                                   : Error("tls: connection ended inside a record");
        continue;
      }
      // Buffered records survive a passed deadline or a cancelled read.
      if (!is_timeout(e) && !is_cancelled(e)) read_err_ = e;
      co_return fail(e);
    }
  }
}

// Appends to out_ without sending. A failure to seal is final for the write side, as later writes
// find write_err_ set.
Result<void> TlsClientConn::seal_into_out(ByteView data) {
  auto sealed = traffic_.seal(data);
  if (!sealed) {
    write_err_ = sealed.error();
    return fail(sealed.error());
  }
  put(out_, *sealed);
  return {};
}

// The caller must hold wmu_, or two writes could mix their records on the carrier. It loops
// because out_ may grow again while a write waits.
Task<Result<void>> TlsClientConn::flush_locked() {
  while (!out_.empty()) {
    if (write_err_) co_return fail(*write_err_);
    if (!inner_) co_return fail(closed_error());
    // Records sealed while this write waits (a KeyUpdate answer) collect in
    // out_ behind it, in sealing order.
    sending_.swap(out_);
    // After the swap out_ is free for new records, while sending_ keeps the bytes of this write in
    // place until it ends.
    auto r = co_await inner_->write(as_const_bytes(sending_));
    sending_.clear();
    if (!r) {
      // Part of a record may have left: the stream cannot go on.
      write_err_ = r.error();
      co_return r;
    }
  }
  // The error may have been set while the last write waited, with out_ empty and the loop over.
  if (write_err_) co_return fail(*write_err_);
  co_return Result<void>{};
}

Task<void> TlsClientConn::flush_from_reader() {
  if (out_.empty()) co_return;
  // A reader does not queue behind a writer, which may be blocked on a slow peer; the bytes stay
  // in out_ for the flush loop of the lock's holder.
  auto g = wmu_.try_lock();
  if (!g) co_return;
  (void)co_await flush_locked();
}

// Gathers small buffers into full records and seals large ones directly. The caller's buffers are
// read between carrier writes, so they must stay valid until the task ends.
Task<Result<void>> TlsClientConn::write(std::span<const ConstBytes> bufs) {
  auto guard = co_await wmu_.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  if (write_err_) co_return fail(*write_err_);
  if (write_closed_) co_return fail(Error("tls: write after close_write", ErrKind::closed));
  for (const auto& b : bufs) {
    ByteView v(reinterpret_cast<const u8*>(b.data()), b.size());
    while (!v.empty()) {
      // The direct path needs an empty stage_; otherwise these bytes would overtake the staged
      // ones.
      if (stage_.empty() && v.size() >= kMaxPlaintext) {
        // Whole records straight from the caller's buffer.
        const std::size_t take = v.size() - v.size() % kMaxPlaintext;
        const std::size_t chunk = std::min(take, kFlushAt);
        if (auto r = seal_into_out(v.first(chunk)); !r) co_return r;
        v = v.subspan(chunk);
      } else {
        // With 100 bytes staged and 2 * kMaxPlaintext to come, this takes kMaxPlaintext - 100 and
        // seals a full record; the next turn seals one directly, and the last 100 bytes are
        // staged.
        const std::size_t take = std::min(kMaxPlaintext - stage_.size(), v.size());
        put(stage_, v.first(take));
        v = v.subspan(take);
        if (stage_.size() == kMaxPlaintext) {
          auto r = seal_into_out(stage_);
          stage_.clear();
          if (!r) co_return r;
        }
      }
      // Keeps a long write from collecting all its sealed bytes in memory, and makes it wait for
      // the carrier.
      if (out_.size() >= kFlushAt) {
        if (auto r = co_await flush_locked(); !r) co_return r;
      }
    }
  }
  // The rest goes out as a short record, so a successful write leaves no data behind in stage_.
  if (!stage_.empty()) {
    auto r = seal_into_out(stage_);
    stage_.clear();
    if (!r) co_return r;
  }
  co_return co_await flush_locked();
}

// Takes the same lock as write, so the key change falls between two writes and not inside one.
Task<Result<void>> TlsClientConn::update_keys(bool request_peer) {
  auto guard = co_await wmu_.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  if (write_err_) co_return fail(*write_err_);
  if (write_closed_) co_return fail(Error("tls: key update after close_write", ErrKind::closed));
  auto rec = traffic_.update_keys(request_peer);
  if (!rec) {
    write_err_ = rec.error();
    co_return fail(rec.error());
  }
  // Goes behind the records sealed earlier. Their order must hold, since the peer derives each
  // nonce from a running record count.
  put(out_, *rec);
  co_return co_await flush_locked();
}

// Ends the write side with close_notify and then closes the carrier's write half. Reading can go
// on.
Task<Result<void>> TlsClientConn::close_write() {
  auto guard = co_await wmu_.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  if (write_err_) co_return fail(*write_err_);
  if (!inner_) co_return fail(closed_error());
  if (!write_closed_) {
    // Set before the alert is sealed, so a repeated call sends no second one and goes straight to
    // the carrier.
    write_closed_ = true;
    auto rec = traffic_.close_notify();
    if (!rec) {
      write_err_ = rec.error();
      co_return fail(rec.error());
    }
    put(out_, *rec);
    if (auto r = co_await flush_locked(); !r) co_return r;
  }
  // Checked again because the flush waits, and take_buffered may have moved the carrier away
  // meanwhile.
  if (!inner_) co_return fail(closed_error());
  co_return co_await inner_->close_write();
}

// Takes no lock and sends no close_notify, so it can break off a read or write that is waiting.
void TlsClientConn::close() {
  if (inner_) inner_->close();
}

// A read that runs into it can be tried again with a later deadline, since read_some does not
// store a timeout.
void TlsClientConn::set_read_deadline(TimePoint t) {
  if (inner_) inner_->set_read_deadline(t);
}

// Unlike on the read side, a timeout is final here: flush_locked stores every carrier error, as
// part of a record may have left.
void TlsClientConn::set_write_deadline(TimePoint t) {
  if (inner_) inner_->set_write_deadline(t);
}

std::string TlsClientConn::local_address() const { return local_; }
std::string TlsClientConn::remote_address() const { return remote_; }

// Gives up the carrier together with what was read ahead. In stream order plaintext comes first,
// then raw, which holds bytes not yet opened as records.
TlsClientConn::Unwrapped TlsClientConn::take_buffered() {
  Unwrapped u;
  const auto* p = reinterpret_cast<const std::byte*>(plain_.data());
  u.plaintext.assign(p + ppos_, p + plain_.size());
  const auto* r = reinterpret_cast<const std::byte*>(rbuf_.data());
  u.raw.assign(r + rpos_, r + rend_);
  u.inner = std::move(inner_);
  plain_.clear();
  ppos_ = 0;
  rpos_ = rend_ = 0;
  // From here on both directions report a closed connection; close and the deadline setters do
  // nothing, as inner_ is null.
  read_err_ = closed_error();
  write_err_ = closed_error();
  return u;
}

// Takes only the read side's leftovers. inner_ stays and write_err_ is left alone, so writing can
// go on while later reads fail as closed.
TlsClientConn::ReadLeftovers TlsClientConn::take_read_buffered() {
  ReadLeftovers l;
  const auto* p = reinterpret_cast<const std::byte*>(plain_.data());
  l.plaintext.assign(p + ppos_, p + plain_.size());
  const auto* r = reinterpret_cast<const std::byte*>(rbuf_.data());
  l.raw.assign(r + rpos_, r + rend_);
  plain_.clear();
  ppos_ = 0;
  rpos_ = rend_ = 0;
  read_err_ = closed_error();
  return l;
}

}  // namespace zv::tls13
