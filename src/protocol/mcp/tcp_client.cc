/*
 * Opens tunnels as HTTP/2 CONNECT requests on sessions taken from a shared transport. OpenTCP
 * fetches a grant, tries the padded version while that may work and falls back to the plain one
 * after a rejection, giving a TCPStream that hides the padding. DialTCP goes further and returns a
 * Conn: it puts an in-memory pair in front of the stream and starts two detached tasks, one
 * copying each way. Those tasks share ownership of the stream and the far end, and resetting the
 * stream or closing the pair is what makes them finish.
 */
#include "protocol/mcp/tcp_client.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "protocol/mcp/pipe.h"
#include "runtime/tcp.h"

namespace zv::mcp {

// ---- TCPStream

TCPStream::TCPStream(std::shared_ptr<h2Stream> h2, bool padded) : h2_(h2), cancel_(h2) {
  // Both codecs are created together, since the version covers both directions; Read and Write
  // test their presence to choose the raw or the padded path.
  if (padded) {
    read_pad_.emplace();
    write_pad_.emplace();
  }
}

TCPStream::~TCPStream() { (void)Close(); }

Task<Result<std::size_t>> TCPStream::Read(Bytes buf) {
  if (!read_pad_) co_return co_await h2_->read_some(buf);
  // With an empty buffer pr.read() returns 0 even when data is waiting, which the loop below would
  // take as a call for more input.
  if (buf.empty()) co_return std::size_t{0};
  auto& pr = *read_pad_;
  for (;;) {
    auto n = pr.read(buf);
    if (!n) {
      h2_->reset();  // out of step: nothing after this can be trusted
      co_return n;
    }
    if (*n > 0) co_return n;
    auto got = co_await h2_->read_some(pr.space());
    if (!got) {
      // A body ending inside a record is reported as a failure rather than as eof, so a cut-off
      // tunnel is not mistaken for a finished one.
      if (is_eof(got.error()) && pr.mid_record()) co_return fail("mcp: tunnel ended inside a padding record");
      co_return fail(got.error());
    }
    pr.commit(*got);
  }
}

Task<Result<void>> TCPStream::Write(ConstBytes data) {
  if (!write_pad_) co_return co_await h2_->write(data);
  // 40000 bytes go out as records of 16384, 16384 and 7232 data bytes. Each write is awaited
  // before the next record() because that call overwrites the buffer rec points into.
  while (!data.empty()) {
    auto rec = write_pad_->record(data);
    if (auto r = co_await h2_->write(rec); !r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<void>> TCPStream::CloseWrite() {
  h2_->close_write();
  co_return Result<void>{};
}

Result<void> TCPStream::Close() {
  // One stream can be closed several times, by streamConn, by the copy tasks and by the
  // destructor, so reset() has to bear repetition.
  if (cancel_) cancel_->reset();
  return {};
}

// ---- TCPClient

TCPClient::TCPClient(Endpoint endpoint, std::unique_ptr<h2Transport> transport, GrantFn grant)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)), grant_(std::move(grant)) {}

TCPClient::~TCPClient() { transport_->close(); }

void TCPClient::CloseIdleConnections() { transport_->close_idle(); }

// Sends one CONNECT and waits for the answer. The failure paths that never see a response leave
// *status at 0, which is how OpenTCP tells an unreachable endpoint from one that refused the
// version.
Task<Result<std::unique_ptr<TCPStream>>> TCPClient::open(Context ctx, std::string destination,
                                                         std::string_view version, const std::string& grant,
                                                         int* status) {
  using namespace asio::experimental::awaitable_operators;
  *status = 0;
  auto sess = co_await transport_->session(ctx);
  if (!sess) co_return fail(sess.error());
  h2Headers headers = {{":method", "CONNECT"}, {":authority", destination}};
  for (auto& h : connectHeaders(version, grant)) headers.push_back(std::move(h));
  auto req = (*sess)->request(headers);
  if (!req) co_return fail(req.error());
  auto st = *req;

  asio::steady_timer timer(co_await asio::this_coro::executor, kResponseHeaderTimeout);
  // The first to finish cancels the other two: index 0 is the answer, 1 the timer, 2 the caller's
  // context. Each failure below resets the stream so that the abandoned request does not stay open
  // on the shared session.
  auto waited = co_await (st->wait_headers() || timer.async_wait(use_nothrow) || ctx.wait());
  if (waited.index() == 1) {
    st->reset();
    co_return fail(Error("mcp: timeout awaiting response headers", ErrKind::timeout));
  }
  if (waited.index() == 2) {
    st->reset();
    co_return fail(ctx.err().value_or(Error::of(ErrKind::cancelled)));
  }
  if (auto& r = std::get<0>(waited); !r) {
    st->reset();
    co_return fail(r.error());
  }
  if (auto ok = checkConnectAnswer(st->status(), true, version, st->header("mcp-version")); !ok) {
    *status = st->status();
    st->reset();
    co_return fail(ok.error());
  }
  // Padding follows the version asked for, which checkConnectAnswer has just compared with the
  // answer.
  co_return std::make_unique<TCPStream>(st, version == kPaddedVersion);
}

Task<Result<std::unique_ptr<TCPStream>>> TCPClient::OpenTCP(Context ctx, std::string destination) {
  auto grant = co_await grant_(ctx);
  if (!grant) co_return fail(grant.error());
  if (padded_.tryPadded()) {
    int status = 0;
    auto s = co_await open(ctx, destination, kPaddedVersion, *grant, &status);
    if (s) {
      padded_.accepted(kPaddedVersion);
      co_return s;
    }
    // Without an answer another version would not fare better.
    if (status == 0) co_return s;
  }
  int status = 0;
  // Reached when padding is not to be tried or the padded request was rejected, with the same
  // grant in both cases. Version "1" is recorded only on success, so an endpoint refusing both
  // requests, say over the grant, is not marked as plain-only.
  auto s = co_await open(ctx, destination, kPlainVersion, *grant, &status);
  if (!s) co_return s;
  padded_.accepted(kPlainVersion);
  co_return s;
}

namespace {

// The near end of the pair, handed to the caller: closing it cancels the
// tunnel and closes the pair.
class streamConn final : public Conn {
 public:
  streamConn(ConnPtr near, std::shared_ptr<TCPStream> cancel)
      : near_(std::move(near)), cancel_(std::move(cancel)) {}
  ~streamConn() override { close(); }

  Executor get_executor() override { return near_->get_executor(); }
  Task<Result<std::size_t>> read_some(Bytes buf) override { return near_->read_some(buf); }
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override { return near_->write(bufs); }
  Task<Result<void>> close_write() override { return near_->close_write(); }
  void close() override {
    (void)cancel_->Close();
    // Comes after the reset on purpose. Closing the pair reads as eof in copyUp, which then ends
    // the upload normally; in the other order an aborted tunnel could look to the endpoint like a
    // completed upload.
    near_->close();
  }
  void set_read_deadline(TimePoint t) override { near_->set_read_deadline(t); }
  void set_write_deadline(TimePoint t) override { near_->set_write_deadline(t); }
  std::string local_address() const override { return near_->local_address(); }
  std::string remote_address() const override { return near_->remote_address(); }

 private:
  ConnPtr near_;
  std::shared_ptr<TCPStream> cancel_;
};

// 32768 bytes, so a full buffer fills exactly two padded records.
constexpr std::size_t kCopyBuffer = 32u << 10;

// Far end -> tunnel; the end of the caller's writes ends the upload.
Task<void> copyUp(std::shared_ptr<Conn> far, std::shared_ptr<TCPStream> stream) {
  std::vector<std::byte> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await far->read_some(buf);
    if (!n) {
      // An eof means the caller finished writing and leads to CloseWrite, leaving the download
      // running. Other errors cancel the whole tunnel.
      if (!is_eof(n.error())) {
        (void)stream->Close();
        co_return;
      }
      break;
    }
    if (auto w = co_await stream->Write(ConstBytes(buf.data(), *n)); !w) {
      (void)stream->Close();
      co_return;
    }
  }
  (void)co_await stream->CloseWrite();
}

// Tunnel -> far end; the end of the download ends everything.
Task<void> copyDown(std::shared_ptr<TCPStream> stream, std::shared_ptr<Conn> far) {
  std::vector<std::byte> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) break;
    // Returns once the caller has read every byte, so a slow reader holds back further reads from
    // the tunnel.
    if (auto w = co_await far->write(ConstBytes(buf.data(), *n)); !w) break;
  }
  (void)stream->Close();
  // Also wakes copyUp if it is waiting on far, so both tasks end and drop their references.
  far->close();
}

}  // namespace

Task<Result<ConnPtr>> TCPClient::DialTCP(Context ctx, std::string destination) {
  auto s = co_await OpenTCP(ctx, destination);
  if (!s) co_return fail(s.error());
  std::shared_ptr<TCPStream> stream(std::move(*s));
  // The context may have ended just as the tunnel opened. Past this check it no longer matters to
  // the tunnel, as neither copy task receives it.
  if (auto e = ctx.err()) {
    (void)stream->Close();
    co_return fail(*e);
  }
  auto ex = co_await asio::this_coro::executor;
  // The caller's end shows "mcp:" plus the endpoint host as its local address and the destination
  // as its remote one.
  auto [near, far_u] = makePipe(ex, "mcp:" + endpoint_.host, destination);
  std::shared_ptr<Conn> far(std::move(far_u));
  // Each task holds its own references, so it can outlive this call and the returned Conn, whose
  // destructor closes the pair and thereby stops both.
  asio::co_spawn(ex, copyUp(far, stream), asio::detached);
  asio::co_spawn(ex, copyDown(stream, far), asio::detached);
  co_return std::make_unique<streamConn>(std::move(near), stream);
}

Result<std::unique_ptr<TCPClient>> NewMemberTCPClient(std::string_view endpoint, const TLSOptions* tls,
                                                      GrantFn grant, DialFn dial) {
  // Checked here because calling an empty std::function in OpenTCP would throw.
  if (!grant) return fail("MCP/1 member mode requires a grant provider");
  auto settings = checkClientSettings(endpoint, tls);
  if (!settings) return fail(settings.error());
  transportOptions opts;
  opts.address = join_host_port(settings->endpoint.host, settings->endpoint.port);
  opts.tls.server_name = settings->tls.server_name;
  opts.tls.min_version = vmess::TlsConfig::Version::tls13;
  opts.tls.root_pem = settings->tls.root_pem;
  opts.tls.alpn = {"h2"};
  // A non-empty list makes the transport take its Encrypted Client Hello path.
  opts.tls.ech_config_list = settings->tls.ech_config_list;
  opts.dial = std::move(dial);
  opts.handshake_timeout = kTLSHandshakeTimeout;
  opts.idle_timeout = kIdleConnTimeout;
  opts.limits.max_header_bytes = kMaxResponseHeaderBytes;
  // The endpoint is moved out here, after opts.address has been built from it.
  return std::make_unique<TCPClient>(std::move(settings->endpoint),
                                     std::make_unique<h2Transport>(std::move(opts)), std::move(grant));
}

}  // namespace zv::mcp
