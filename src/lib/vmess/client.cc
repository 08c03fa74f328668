#include "lib/vmess/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstring>
#include <ctime>

#include "lib/tls13/ech_client.h"
#include "lib/vmess/chunk.h"
#include "runtime/async_mutex.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::vmess {

namespace {

// Chunks sealed into one carrier write.
constexpr std::size_t kBatch = 8;
constexpr std::size_t kMaxWire = 2 + kMaxChunk + Aead::kTag;
// Room for the largest AEAD response header or several full chunks; a
// bulk download grows it up to kMaxReadBuffer, so one carrier read brings
// in (and one read_some hands out) many chunks.
constexpr std::size_t kReadBuffer = (1 << 16) + kMaxWire;
constexpr std::size_t kMaxReadBuffer = (1 << 18) + kMaxWire;
constexpr int kKeepAliveSeconds = 30;

void set_keepalive(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = kKeepAliveSeconds;
#ifdef TCP_KEEPIDLE
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace

Task<Result<ConnPtr>> dial_tcp_from(const Context& ctx, const std::string& addr,
                                    const std::optional<std::string>& local_ip, SocketHook bound_hook) {
  std::optional<asio::ip::address> local;
  if (local_ip && !local_ip->empty()) {
    boost::system::error_code ec;
    local = asio::ip::make_address(*local_ip, ec);
    if (ec) co_return fail(format("dial tcp %s: bad local address %q", addr, *local_ip));
  }
  auto hp = split_host_port(addr);
  if (!hp) co_return fail(Error::wrap("dial tcp", hp.error()));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolve = [&]() -> Task<Result<tcp::resolver::results_type>> {
    auto [ec, res] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
    if (ec) co_return fail(asio_error(ec));
    co_return res;
  };
  auto resolved = co_await with_context<tcp::resolver::results_type>(ctx, resolve());
  if (!resolved) co_return fail(Error::wrap(format("dial tcp %s", addr), resolved.error()));
  std::optional<Error> last;
  for (const auto& entry : *resolved) {
    if (local && entry.endpoint().address().is_v4() != local->is_v4()) {
      last = Error("mismatched local address type");
      continue;
    }
    tcp::socket sock(ex);
    auto connect = [&]() -> Task<Result<void>> {
      boost::system::error_code ec;
      sock.open(entry.endpoint().protocol(), ec);
      if (!ec && local) sock.bind(tcp::endpoint(*local, 0), ec);
      if (ec) co_return fail(asio_error(ec));
      if (local && bound_hook) {
        if (auto h = bound_hook(sock, *local); !h) co_return fail(h.error());
      }
      auto [cec] = co_await sock.async_connect(entry.endpoint(), use_nothrow);
      if (cec) co_return fail(asio_error(cec));
      co_return Result<void>{};
    };
    auto r = co_await with_context<void>(ctx, connect());
    if (r) {
      set_keepalive(sock);
      co_return std::make_unique<TcpConn>(std::move(sock));
    }
    last = r.error();
    if (ctx.done()) break;
  }
  if (!last) last = Error("no addresses");
  co_return fail(Error::wrap(format("dial tcp %s", addr), *last));
}

struct Conn::State {
  std::shared_ptr<zv::Conn> carrier;
  bool aead = true;
  u8 security = 0;
  SessionKeys keys;
  std::optional<ChunkSealer> sealer;
  std::optional<ChunkOpener> opener;
  AsyncMutex wmu, rmu;
  bool hdr_sent = false;
  bool resp_ready = false;
  bool eos_sent = false;
  std::atomic<bool> closed{false};
  std::optional<Error> read_err, write_err;

  std::vector<u8> out = std::vector<u8>(kBatch * kMaxWire);
  std::vector<ConstBytes> pieces;  // one chunk's plaintext pieces

  std::vector<u8> in = std::vector<u8>(kReadBuffer);
  std::size_t in_begin = 0, in_end = 0;
  std::optional<std::size_t> resp_len;  // AEAD response header length, once known
  std::optional<std::size_t> pending;   // sealed size of the chunk whose length was read
  std::span<u8> rbuf;                   // unread rest of the last chunk, inside `in`

  // The carrier's socket when it is plain TCP, read directly while no read
  // deadline is set: the TcpConn's deadline bookkeeping costs more than the
  // read itself on a bulk download.
  TcpConn* tcp_carrier = nullptr;
  bool read_deadline = false;

  std::size_t buffered() const { return in_end - in_begin; }

  // One read from the carrier into the free tail of `in`.
  Task<Result<std::size_t>> read_carrier() {
    auto tail = std::as_writable_bytes(std::span(in).subspan(in_end));
    if (!tcp_carrier || read_deadline) co_return co_await carrier->read_some(tail);
    auto n = co_await socket_recv_some(tcp_carrier->socket(), tail);
    // A connection closed under a pending read reads as closed, as the
    // TcpConn would report it.
    if (closed.load() && (!n || *n == 0)) co_return fail(Error::of(ErrKind::closed));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail(Error::of(ErrKind::eof));
    co_return *n;
  }

  // Reads until at least n bytes are buffered.
  Task<Result<void>> fill(std::size_t n) {
    while (buffered() < n) {
      // Move the unread rest to the front when the tail has no room for a
      // whole chunk, so reads stay large.
      if (in_begin > 0 && (in.size() - in_end < kMaxWire || in.size() - in_begin < n)) {
        std::memmove(in.data(), in.data() + in_begin, buffered());
        in_end -= in_begin;
        in_begin = 0;
      }
      std::size_t offered = in.size() - in_end;
      auto got = co_await read_carrier();
      if (!got) co_return fail(got.error());
      in_end += *got;
      // A read that took all the room offered: more is waiting.
      if (*got == offered && in.size() < kMaxReadBuffer) in.resize(std::min(in.size() * 2, kMaxReadBuffer));
    }
    co_return Result<void>{};
  }

  // Records a read failure; a deadline or a cancelled read leaves the
  // buffered input in step, so those are not kept.
  Error note_read_error(Error e) {
    if (!is_timeout(e) && !is_cancelled(e)) read_err = e;
    return e;
  }

  static Error header_error(const Error& e) {
    if (is_eof(e)) return Error::wrap("vmess: read response header", Error("unexpected EOF"));
    return Error::wrap("vmess: read response header", e);
  }

  Task<Result<void>> read_response() {
    std::vector<u8> plain;
    if (aead) {
      if (!resp_len) {
        if (auto f = co_await fill(kAeadRespLenSize); !f) co_return fail(note_read_error(header_error(f.error())));
        auto n = open_aead_response_length(keys, std::span(in).subspan(in_begin, kAeadRespLenSize));
        in_begin += kAeadRespLenSize;
        if (!n) co_return fail(read_err.emplace(Error::wrap("vmess: read response header", n.error())));
        resp_len = *n;
      }
      std::size_t sealed = *resp_len + Aead::kTag;
      if (auto f = co_await fill(sealed); !f) co_return fail(note_read_error(header_error(f.error())));
      auto p = open_aead_response(keys, std::span(in).subspan(in_begin, sealed));
      in_begin += sealed;
      if (!p) co_return fail(read_err.emplace(Error::wrap("vmess: read response header", p.error())));
      plain = std::move(*p);
    } else {
      if (auto f = co_await fill(kLegacyRespSize); !f) co_return fail(note_read_error(header_error(f.error())));
      plain = decrypt_legacy_response(keys, std::span(in).subspan(in_begin, kLegacyRespSize));
      in_begin += kLegacyRespSize;
    }
    if (auto c = check_response(keys, plain); !c) co_return fail(read_err.emplace(c.error()));
    auto o = ChunkOpener::create(security, keys.resp_key, keys.resp_iv);
    if (!o) co_return fail(read_err.emplace(o.error()));
    opener.emplace(std::move(*o));
    resp_ready = true;
    co_return Result<void>{};
  }

  // Decodes the next chunk from buffered input alone: nothing when more
  // input is needed, otherwise how many plaintext bytes went straight into
  // dst. A chunk that does not fit in dst is opened in place and left in
  // rbuf (0 bytes into dst). Failures (end of stream included) are kept for
  // every later read.
  Result<std::optional<std::size_t>> decode_buffered(std::span<u8> dst) {
    if (!pending) {
      if (buffered() < 2) return std::nullopt;
      auto len = opener->length(&in[in_begin]);
      in_begin += 2;
      if (!len) return fail(read_err.emplace(len.error()));
      if (len->end) return fail(read_err.emplace(Error::of(ErrKind::eof)));
      pending = len->size;
    }
    if (buffered() < *pending) return std::nullopt;
    auto chunk = std::span(in).subspan(in_begin, *pending);
    in_begin += *pending;
    pending.reset();
    // Straight into the reader's buffer saves a copy of every byte.
    if (opener->plaintext_size(chunk.size()) <= dst.size()) {
      auto n = opener->open_to(chunk, dst);
      if (!n) return fail(read_err.emplace(n.error()));
      return *n;
    }
    auto n = opener->open(chunk);
    if (!n) return fail(read_err.emplace(n.error()));
    rbuf = chunk.first(*n);
    return std::size_t{0};
  }

  // Decodes the next chunk, reading as needed: the bytes that went
  // straight into dst, or 0 with the chunk in rbuf.
  Task<Result<std::size_t>> next_chunk(std::span<u8> dst) {
    for (;;) {
      auto d = decode_buffered(dst);
      if (!d) co_return fail(d.error());
      if (*d) co_return **d;
      if (auto f = co_await fill(pending ? *pending : 2); !f) {
        // A carrier that ends between chunks ends the stream too; inside
        // one it is cut short.
        Error e = f.error();
        if (is_eof(e) && (pending || buffered() > 0)) e = Error("unexpected EOF");
        co_return fail(note_read_error(e));
      }
    }
  }

  // Seals and sends the end-of-stream chunk; the caller holds wmu.
  Task<Result<void>> send_marker_locked() {
    std::span<u8> wire(out.data(), sealer->wire_size(0));
    if (auto r = sealer->seal({}, 0, wire); !r) co_return fail(write_err.emplace(r.error()));
    eos_sent = true;
    auto r = co_await carrier->write(std::as_bytes(wire));
    if (!r) write_err = r.error();
    co_return r;
  }
};

namespace {

Task<void> finish_close(std::shared_ptr<Conn::State> s) {
  // The marker only goes out when no write is half way through a chunk.
  if (auto g = s->wmu.try_lock(); g && s->hdr_sent && !s->eos_sent && !s->write_err) {
    s->carrier->set_write_deadline(Clock::now() + std::chrono::milliseconds(100));
    (void)co_await s->send_marker_locked();
  }
  s->carrier->close();
}

}  // namespace

Conn::Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}

Conn::~Conn() { close(); }

Executor Conn::get_executor() { return s_->carrier->get_executor(); }

Task<Result<std::unique_ptr<Conn>>> Conn::Handshake(std::shared_ptr<zv::Conn> carrier, Setup setup) {
  auto s = std::make_shared<State>();
  s->carrier = std::move(carrier);
  s->tcp_carrier = dynamic_cast<TcpConn*>(s->carrier.get());
  s->aead = setup.aead;
  s->security = setup.security;

  Block req_key{}, req_iv{};
  std::array<u8, 2> extra{};  // response check byte, padding length
  if (auto r = random_bytes(req_key); !r) co_return fail(r.error());
  if (auto r = random_bytes(req_iv); !r) co_return fail(r.error());
  if (auto r = random_bytes(extra); !r) co_return fail(r.error());
  s->keys = derive_keys(req_key, req_iv, extra[0], setup.aead);

  RequestHeader h;
  h.keys = &s->keys;
  h.security = setup.security;
  h.target = std::move(setup.target);
  h.padding.resize(extra[1] & 0x0f);
  if (auto r = random_bytes(h.padding); !r) co_return fail(r.error());
  auto plain = encode_request(h);

  std::int64_t now = setup.unix_time ? setup.unix_time : static_cast<std::int64_t>(std::time(nullptr));
  Block cmd = command_key(setup.uuid);
  std::vector<u8> wire;
  if (setup.aead) {
    AeadSealInput in;
    in.unix_time = now;
    if (auto r = random_bytes(in.auth_rand); !r) co_return fail(r.error());
    if (auto r = random_bytes(in.conn_nonce); !r) co_return fail(r.error());
    auto sealed = seal_aead_header(cmd, plain, in);
    if (!sealed) co_return fail(sealed.error());
    wire = std::move(*sealed);
  } else {
    wire = seal_legacy_header(setup.uuid, cmd, plain, now);
  }
  if (auto r = co_await s->carrier->write(std::as_bytes(std::span(wire))); !r) co_return fail(r.error());
  s->hdr_sent = true;
  auto sealer = ChunkSealer::create(setup.security, s->keys.req_key, s->keys.req_iv);
  if (!sealer) co_return fail(sealer.error());
  s->sealer.emplace(std::move(*sealer));
  co_return std::unique_ptr<Conn>(new Conn(std::move(s)));
}

Task<Result<std::size_t>> Conn::read_some(Bytes buf) {
  auto& s = *s_;
  if (buf.empty()) co_return std::size_t{0};
  auto guard = co_await s.rmu.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  std::span<u8> dst(reinterpret_cast<u8*>(buf.data()), buf.size());
  std::size_t n = 0;
  // The rest of a chunk first, then whole chunks already buffered; input is
  // only awaited while nothing has been delivered. A failure found after
  // some bytes is reported by the next read.
  while (n < dst.size()) {
    if (!s.rbuf.empty()) {
      std::size_t k = std::min(dst.size() - n, s.rbuf.size());
      std::memcpy(dst.data() + n, s.rbuf.data(), k);
      s.rbuf = s.rbuf.subspan(k);
      n += k;
      continue;
    }
    if (n > 0) {
      auto more = s.decode_buffered(dst.subspan(n));
      if (!more || !*more) break;
      n += **more;
      continue;
    }
    if (s.closed.load()) co_return fail(Error::of(ErrKind::closed));
    if (s.read_err) co_return fail(*s.read_err);
    if (!s.resp_ready) {
      if (auto r = co_await s.read_response(); !r) co_return fail(r.error());
      continue;
    }
    auto got = co_await s.next_chunk(dst);
    if (!got) co_return fail(got.error());
    n += *got;
  }
  co_return n;
}

Task<Result<void>> Conn::write(std::span<const ConstBytes> bufs) {
  auto& s = *s_;
  auto guard = co_await s.wmu.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  if (s.closed.load() || s.eos_sent) co_return fail(Error::of(ErrKind::closed));
  if (s.write_err) co_return fail(*s.write_err);
  std::size_t bi = 0, off = 0, used = 0;
  for (;;) {
    // Gather the next chunk's pieces from the caller's buffers.
    s.pieces.clear();
    std::size_t n = 0;
    while (bi < bufs.size() && n < kMaxChunk) {
      auto rest = bufs[bi].subspan(off);
      std::size_t take = std::min(rest.size(), kMaxChunk - n);
      if (take > 0) s.pieces.push_back(rest.first(take));
      n += take;
      off += take;
      if (off == bufs[bi].size()) {
        ++bi;
        off = 0;
      }
    }
    if (n > 0) {
      std::span<u8> wire(s.out.data() + used, s.sealer->wire_size(n));
      if (auto r = s.sealer->seal(s.pieces, n, wire); !r) co_return fail(s.write_err.emplace(r.error()));
      used += wire.size();
    }
    bool more = bi < bufs.size();
    if (used > 0 && (!more || used + kMaxWire > s.out.size())) {
      auto r = co_await s.carrier->write(std::as_bytes(std::span(s.out.data(), used)));
      // A batch cut short leaves the peer out of step: nothing may follow.
      if (!r) co_return fail(s.write_err.emplace(r.error()));
      used = 0;
    }
    if (!more) co_return Result<void>{};
  }
}

Task<Result<void>> Conn::close_write() {
  auto& s = *s_;
  auto guard = co_await s.wmu.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  if (s.closed.load()) co_return fail(Error::of(ErrKind::closed));
  if (s.write_err) co_return fail(*s.write_err);
  if (s.eos_sent) co_return Result<void>{};
  co_return co_await s.send_marker_locked();
}

void Conn::close() {
  if (s_->closed.exchange(true)) return;
  asio::co_spawn(s_->carrier->get_executor(), finish_close(s_), asio::detached);
}

void Conn::set_read_deadline(TimePoint t) {
  s_->read_deadline = t != TimePoint::max();
  s_->carrier->set_read_deadline(t);
}
void Conn::set_write_deadline(TimePoint t) { s_->carrier->set_write_deadline(t); }
std::string Conn::local_address() const { return s_->carrier->local_address(); }
std::string Conn::remote_address() const { return s_->carrier->remote_address(); }

Task<Result<ConnPtr>> Client::Dial(const Context& ctx, std::string target) const {
  auto sec = parse_security(security);
  if (!sec) co_return fail(sec.error());
  auto tgt = parse_target(target);
  if (!tgt) co_return fail(tgt.error());
  auto id = parse_uuid(uuid);
  if (!id) co_return fail(id.error());
  if (tls && tls->insecure_skip_verify) co_return fail("vmess: TLS requires server certificate verification");

  Result<ConnPtr> raw = fail(Error::of(ErrKind::other));
  if (dial) {
    raw = co_await dial(ctx, server);
  } else {
    raw = co_await dial_tcp_from(ctx, server, local_ip);
  }
  if (!raw) co_return fail(Error::wrap(format("vmess: dial server %s", server), raw.error()));
  std::shared_ptr<zv::Conn> carrier;

  if (tls) {
    TlsConfig cfg = *tls;
    if (cfg.server_name.empty()) {
      auto hp = split_host_port(server);
      if (hp) cfg.server_name = hp->host;
    }
    if (!cfg.ech_config_list.empty()) {
      // Encrypted Client Hello needs our own engine; no ALPN, as over OpenSSL.
      auto roots = trust_store_for(cfg);
      if (!roots) {
        (*raw)->close();
        co_return fail(Error::wrap(format("vmess: verify TLS at %s", server), roots.error()));
      }
      tls13::EchDialOptions o{.server_name = cfg.server_name,
                              .config_list = tls13::Bytes(cfg.ech_config_list.begin(), cfg.ech_config_list.end()),
                              .alpn = std::vector<std::string>{},
                              .roots = *roots};
      auto t = co_await tls13::ech_handshake(ctx, std::move(*raw), o);
      if (!t) co_return fail(Error::wrap(format("vmess: verify TLS at %s", server), t.error()));
      carrier = std::move(*t);
    } else {
      carrier = std::move(*raw);
      auto t = co_await ClientHandshake(ctx, carrier, cfg);
      if (!t) co_return fail(Error::wrap(format("vmess: verify TLS at %s", server), t.error()));
      carrier = std::move(*t);
    }
  } else {
    carrier = std::move(*raw);
  }

  Conn::Setup setup;
  setup.uuid = *id;
  setup.security = *sec;
  setup.aead = alter_id == 0;
  setup.target = std::move(*tgt);
  std::optional<Result<std::unique_ptr<Conn>>> c;
  {
    // Cancellation closes the carrier, which ends a header write that hangs.
    auto reg = ctx.on_done([carrier] { carrier->close(); });
    c.emplace(co_await Conn::Handshake(carrier, std::move(setup)));
  }
  if (auto e = ctx.err()) {
    carrier->close();
    co_return fail(*e);
  }
  if (!*c) {
    carrier->close();
    co_return fail(c->error());
  }
  co_return ConnPtr(std::move(**c));
}

}  // namespace zv::vmess
