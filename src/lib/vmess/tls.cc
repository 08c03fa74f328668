/*
 * Runs the client side of TLS over an arbitrary Conn by keeping OpenSSL away from the network: it
 * reads and writes two memory BIOs, and coroutines carry the ciphertext between those and the
 * carrier. ClientHandshake takes a cached SSL_CTX, sets the name to verify, drives the handshake
 * and returns the finished connection. After that, reads feed the input BIO until plaintext
 * appears, and writes encrypt into the output BIO and flush it under wmu. Fatal errors are
 * remembered separately for each direction and returned by later calls. The roots cached by
 * trust_store_for are a separate store that the SSL_CTX path does not use.
 */
#include "lib/vmess/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "runtime/async_mutex.h"
#include "runtime/format.h"

namespace zv::vmess {

namespace {

constexpr std::size_t kRecord = 16384;     // TLS plaintext record limit
constexpr std::size_t kSmall = 4096;       // pieces below this are coalesced
constexpr std::size_t kFlushAt = 1 << 16;  // ciphertext queued before a carrier write

// Reports the oldest queued error and drops the rest, so that leftovers can't influence a later
// SSL_get_error on this thread.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

// Adds certificates until the parser finds no further one, and fails if none was added. The store
// belongs to ctx and is not freed here, while each certificate is freed because the store holds
// its own reference.
Result<void> load_pem_roots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("tls: out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on a "no start line" error
  BIO_free(bio);
  if (added == 0) return fail("tls: no certificates in the root PEM");
  return {};
}

}  // namespace

// root_pem wins over SSL_CERT_FILE, which wins over the system's store. The environment is read on
// each call, so a changed path selects another entry. The key holds the file's path, not its
// contents, and entries stay until the process ends.
Result<std::shared_ptr<const tls13::TrustStore>> trust_store_for(const TlsConfig& cfg) {
  const char* env = std::getenv("SSL_CERT_FILE");
  const std::string cert_file = env ? env : "";
  const std::string key = cert_file + '\n' + cfg.root_pem;
  // Parsing the system's store is costly: one per trust source.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const tls13::TrustStore>> cache;
  // Held while loading, so callers that arrive together for one source parse it once. A failed
  // load is not cached, and the next call tries again.
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto store = !cfg.root_pem.empty()  ? tls13::TrustStore::from_pem(cfg.root_pem)
               : !cert_file.empty() ? tls13::TrustStore::from_file(cert_file)
                                    : tls13::TrustStore::system();
  if (!store) return std::unexpected(store.error());
  cache.emplace(key, *store);
  return *store;
}

namespace {

// SSL_CTX objects are costly to build (the system store is parsed), so one
// is kept per trust source and minimum version.
Result<CtxPtr> client_context(const TlsConfig& cfg) {
  const char* env = std::getenv("SSL_CERT_FILE");
  std::string cert_file = env ? env : "";
  // Whatever shapes the context has to be part of this key. A new TlsConfig field that changes the
  // setup below must be added here, or connections with different settings would share one
  // context.
  std::string key = std::to_string(static_cast<int>(cfg.min_version)) + '\n' + cert_file + '\n' + cfg.root_pem;
  static std::mutex mu;
  static std::map<std::string, CtxPtr> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxFree{});
  if (!ctx) return fail("tls: " + openssl_reason());
  SSL_CTX_set_min_proto_version(ctx.get(),
                                cfg.min_version == TlsConfig::Version::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Without renegotiation, a write after the handshake needs no input from the peer. ssl_write
  // relies on that, since it treats every result but success as an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!cfg.root_pem.empty()) {
    if (auto r = load_pem_roots(ctx.get(), cfg.root_pem); !r) return fail(r.error());
  } else if (!cert_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), cert_file.c_str(), nullptr) != 1)
      return fail(format("tls: load SSL_CERT_FILE %s: %s", cert_file, openssl_reason()));
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("tls: load system roots: " + openssl_reason());
  }
  // Reached only once the whole setup has succeeded, so a half-configured context never gets into
  // the cache.
  cache.emplace(key, ctx);
  return ctx;
}

}  // namespace

struct TlsConn::Impl {
  std::shared_ptr<Conn> carrier;
  CtxPtr ctx;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // carrier -> OpenSSL
  BIO* out = nullptr;  // OpenSSL -> carrier
  AsyncMutex wmu;      // one writer of the carrier at a time (reads may flush too)
  std::vector<std::byte> rtmp = std::vector<std::byte>(1 << 16);
  std::vector<std::byte> wtmp = std::vector<std::byte>(kFlushAt + 2 * kRecord);
  std::vector<std::byte> stage;
  // Kept apart so that a failed write does not stop reads of data that still arrives, and the
  // reverse.
  std::optional<Error> read_err, write_err;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }

  // SSL_get_error looks at the thread's error queue as well as r, which is why callers clear the
  // queue before the SSL call. A failed certificate check is reported by its own reason, because
  // the queue would only give a general handshake failure.
  Error ssl_error(int r, std::string_view what) {
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_SSL) {
      long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return Error(format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v)));
      }
      return Error(format("tls: %s: %s", what, openssl_reason()));
    }
    ERR_clear_error();
    return Error(format("tls: %s: error %d", what, e));
  }

  // Sends everything OpenSSL has queued; the caller holds wmu (or is alone).
  Task<Result<void>> flush_locked() {
    if (write_err) co_return fail(*write_err);
    // BIO_read takes the bytes out of the queue, so they can't be sent again after a failed write.
    // The queue is checked anew after each write, because a read may have added output while this
    // coroutine was suspended.
    while (BIO_ctrl_pending(out) > 0) {
      int n = BIO_read(out, wtmp.data(), static_cast<int>(wtmp.size()));
      if (n <= 0) break;
      auto r = co_await carrier->write(ConstBytes(wtmp.data(), static_cast<std::size_t>(n)));
      if (!r) {
        // Part of a record may have left: the stream cannot continue.
        write_err = r.error();
        co_return r;
      }
    }
    co_return Result<void>{};
  }

  // Reads what the carrier has into OpenSSL's input.
  Task<Result<void>> feed() {
    // rtmp is shared by all calls, so only one read may be in progress at a time.
    auto n = co_await carrier->read_some(rtmp);
    if (!n) co_return fail(n.error());
    BIO_write(in, rtmp.data(), static_cast<int>(*n));
    co_return Result<void>{};
  }

  // Queues plaintext; the caller holds wmu.
  Result<void> ssl_write(const std::byte* p, std::size_t n) {
    // Encrypts into the memory BIO without touching the carrier, so it never suspends. OpenSSL
    // cuts the data into records itself: 65536 bytes become at least four.
    while (n > 0) {
      std::size_t done = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl, p, n, &done);
      if (r != 1) return fail(ssl_error(r, "write"));
      p += done;
      n -= done;
    }
    return {};
  }

  // Flushes output a read produced (a key update answer) unless a writer is
  // at work, in which case its flush loop takes it along.
  Task<void> flush_from_reader() {
    if (BIO_ctrl_pending(out) == 0) co_return;
    // try_lock rather than lock, so a reader never waits behind a writer that is stuck on a slow
    // carrier. An error from the flush is not lost: it stays in write_err for the next write.
    auto g = wmu.try_lock();
    if (!g) co_return;
    (void)co_await flush_locked();
  }

  Task<Result<void>> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl);
      // Flushed before r is examined, because each outcome can leave output behind: the first
      // hello while waiting, the last message on success, an alert on failure. Waiting for input
      // without sending it would leave both sides waiting.
      if (auto f = co_await flush_locked(); !f) co_return f;
      if (r == 1) co_return Result<void>{};
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) co_return fail(ssl_error(r, "handshake"));
      if (auto f = co_await feed(); !f) co_return f;
    }
  }
};

TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConn::~TlsConn() = default;

// Every refusal closes the carrier, so after an error the caller has no usable connection left.
// The checks on the configuration come before any byte is sent.
Task<Result<std::unique_ptr<TlsConn>>> ClientHandshake(const Context& ctx, std::shared_ptr<Conn> carrier,
                                                       const TlsConfig& config) {
  auto refuse = [&](Error e) {
    carrier->close();
    return fail(std::move(e));
  };
  if (config.insecure_skip_verify) co_return refuse(Error("tls: certificate verification cannot be skipped"));
  if (config.server_name.empty()) co_return refuse(Error("tls: no server name to verify against"));
  auto sctx = client_context(config);
  if (!sctx) co_return refuse(sctx.error());

  auto impl = std::make_unique<TlsConn::Impl>();
  impl->carrier = carrier;
  impl->ctx = *sctx;
  impl->ssl = SSL_new(sctx->get());
  if (!impl->ssl) co_return refuse(Error("tls: " + openssl_reason()));
  impl->in = BIO_new(BIO_s_mem());
  impl->out = BIO_new(BIO_s_mem());
  if (!impl->in || !impl->out) {
    if (impl->in) BIO_free(impl->in);
    if (impl->out) BIO_free(impl->out);
    co_return refuse(Error("tls: out of memory"));
  }
  BIO_set_mem_eof_return(impl->in, -1);  // empty means "wait for more"
  if (!config.alpn.empty()) {
    // ALPN wants each name prefixed by its length in one byte, hence 1 to 255: "h2" and "http/1.1"
    // become 02 "h2" 08 "http/1.1", 12 bytes in all.
    std::string wire;
    for (const auto& p : config.alpn) {
      if (p.empty() || p.size() > 255) co_return refuse(Error("tls: bad ALPN protocol name"));
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_set_alpn_protos(impl->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0)
      co_return refuse(Error("tls: cannot offer ALPN"));
  }
  // Ownership of both BIOs passes to ssl here; in and out remain as plain pointers for feeding and
  // flushing.
  SSL_set_bio(impl->ssl, impl->in, impl->out);

  // An IP literal is checked against the certificate's IP addresses and is
  // not sent as SNI; a name is both.
  boost::system::error_code ec;
  asio::ip::make_address(config.server_name, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), config.server_name.c_str()) != 1)
      co_return refuse(Error("tls: bad server address"));
  } else {
    SSL_set_tlsext_host_name(impl->ssl, config.server_name.c_str());
    if (SSL_set1_host(impl->ssl, config.server_name.c_str()) != 1) co_return refuse(Error("tls: bad server name"));
  }

  // Declared outside the block so that the result outlives the cancellation hook, which is removed
  // as soon as the handshake ends.
  std::optional<Result<void>> r;
  {
    // Cancellation closes the carrier, which ends the pending read or write.
    auto reg = ctx.on_done([carrier] { carrier->close(); });
    r.emplace(co_await impl->handshake());
  }
  // Asked before the handshake result, since a cancellation shows up there only as an error of the
  // closed carrier. A context that ended just after a successful handshake is refused as well.
  if (auto e = ctx.err()) co_return refuse(*e);
  if (!*r) co_return refuse(r->error());
  co_return std::unique_ptr<TlsConn>(new TlsConn(std::move(impl)));
}

Executor TlsConn::get_executor() { return impl_->carrier->get_executor(); }

// Loops until there is plaintext or an error. Fatal errors are stored and the loop continues, so
// the test at its top is the one place that returns them. An empty buffer returns 0 at once, even
// after an error.
Task<Result<std::size_t>> TlsConn::read_some(Bytes buf) {
  auto& s = *impl_;
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (s.read_err) co_return fail(*s.read_err);
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(s.ssl, buf.data(), buf.size(), &n);
    if (r == 1) {
      // Records already buffered go out in the same read.
      while (n < buf.size()) {
        std::size_t more = 0;
        int r2 = SSL_read_ex(s.ssl, buf.data() + n, buf.size() - n, &more);
        if (r2 == 1) {
          n += more;
          continue;
        }
        // Bytes have already been read, so an end or error found now is only stored. This call
        // still returns n, and the next one reports the error.
        int e2 = SSL_get_error(s.ssl, r2);
        if (e2 == SSL_ERROR_ZERO_RETURN) {
          s.read_err = Error::of(ErrKind::eof);
        } else if (e2 != SSL_ERROR_WANT_READ) {
          s.read_err = s.ssl_error(r2, "read");
        }
        ERR_clear_error();
        break;
      }
      co_await s.flush_from_reader();
      co_return n;
    }
    int e = SSL_get_error(s.ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      s.read_err = Error::of(ErrKind::eof);
      continue;
    }
    if (e != SSL_ERROR_WANT_READ) {
      s.read_err = s.ssl_error(r, "read");
      continue;
    }
    // Pending output goes out before waiting, as the peer may need that answer before it sends
    // more.
    co_await s.flush_from_reader();
    auto f = co_await s.feed();
    if (!f) {
      // Buffered input survives a deadline or a cancelled read.
      if (!is_timeout(f.error()) && !is_cancelled(f.error())) s.read_err = f.error();
      co_return fail(f.error());
    }
  }
}

// Joins small pieces into full records. With pieces of 100, 200 and 20000 bytes, the first two are
// staged, 16084 bytes of the third fill the stage to 16384, and the remaining 3916 are below
// kSmall and go out as a second, shorter record.
Task<Result<void>> TlsConn::write(std::span<const ConstBytes> bufs) {
  auto& s = *impl_;
  auto guard = co_await s.wmu.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  // Tested after the lock is held, because the writer before this one may have failed in the
  // meantime.
  if (s.write_err) co_return fail(*s.write_err);
  auto queue = [&](const std::byte* p, std::size_t n) -> Task<Result<void>> {
    if (auto r = s.ssl_write(p, n); !r) {
      s.write_err = r.error();
      co_return r;
    }
    // Bounds the ciphertext held in memory during a large write: once 64 KiB are pending, the
    // writer waits for the carrier before encrypting more.
    if (BIO_ctrl_pending(s.out) >= kFlushAt) co_return co_await s.flush_locked();
    co_return Result<void>{};
  };
  for (auto b : bufs) {
    while (!b.empty()) {
      // Big pieces may skip the stage only while it is empty; otherwise they would overtake the
      // bytes already staged.
      if (s.stage.empty() && b.size() >= kSmall) {
        // Big pieces go straight in, a flush's worth at a time.
        std::size_t take = std::min(b.size(), kFlushAt);
        if (auto r = co_await queue(b.data(), take); !r) co_return r;
        b = b.subspan(take);
        continue;
      }
      std::size_t take = std::min(kRecord - s.stage.size(), b.size());
      s.stage.insert(s.stage.end(), b.begin(), b.begin() + take);
      b = b.subspan(take);
      if (s.stage.size() == kRecord) {
        auto r = co_await queue(s.stage.data(), s.stage.size());
        // Cleared before the result is tested, so that a failed write leaves nothing staged for a
        // later one.
        s.stage.clear();
        if (!r) co_return r;
      }
    }
  }
  if (!s.stage.empty()) {
    auto r = co_await queue(s.stage.data(), s.stage.size());
    s.stage.clear();
    if (!r) co_return r;
  }
  // Success therefore means that the carrier has accepted everything, not merely that it was
  // encrypted.
  co_return co_await s.flush_locked();
}

Task<Result<void>> TlsConn::close_write() {
  auto& s = *impl_;
  auto guard = co_await s.wmu.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  ERR_clear_error();
  // Only queues the close_notify alert and does not wait for the peer's. The flush must come
  // before the carrier's write side is closed, or the alert could not leave. Reading stays
  // possible afterwards.
  SSL_shutdown(s.ssl);
  if (auto r = co_await s.flush_locked(); !r) co_return r;
  co_return co_await s.carrier->close_write();
}

// Takes no lock and sends no close_notify, so it can interrupt a read or write that is still
// waiting on the carrier.
void TlsConn::close() { impl_->carrier->close(); }
void TlsConn::set_read_deadline(TimePoint t) { impl_->carrier->set_read_deadline(t); }
void TlsConn::set_write_deadline(TimePoint t) { impl_->carrier->set_write_deadline(t); }
std::string TlsConn::local_address() const { return impl_->carrier->local_address(); }
std::string TlsConn::remote_address() const { return impl_->carrier->remote_address(); }
std::string TlsConn::version() const { return SSL_get_version(impl_->ssl); }
// The selected name belongs to ssl and has no terminating zero, so it is copied by its length. The
// result is empty when no protocol was agreed.
std::string TlsConn::alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace zv::vmess
