/*
 * Reaches a destination by opening TCP to the relay from the process-wide bind address and running
 * the REALITY handshake over that connection. The first dial builds the client configuration
 * through start, and later dials reuse it until the bind address differs. Dial holds mu_ from that
 * check to the end of the handshake, so engine_ cannot change under a running dial.
 */
#include "lib/node/reality_dialer.h"

#include <charconv>

#include "lib/node/node.h"
#include "lib/reality/dial.h"
#include "lib/vmess/client.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::node {

Result<reality::Version> parseRealityVersion(std::string_view text) {
  reality::Version v{};
  std::size_t i = 0;
  for (;;) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    unsigned n = 256;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (i == 3 || part.empty() || ec != std::errc() || p != part.data() + part.size() || n > 255)
      return fail(format("invalid REALITY version %q", text));
    v[i++] = static_cast<reality::u8>(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (i != 3) return fail("invalid REALITY version: three numbers expected");
  return v;
}

RealityDialer::RealityDialer(protocol::RealityRelay config, reality::Version version)
    : config_(std::move(config)), version_(version) {}

Result<void> RealityDialer::start(std::optional<asio::ip::address> bind) {
  auto cfg = reality::make_client_config({.address = config_.Address,
                                          .port = config_.Port,
                                          .server_name = config_.ServerName,
                                          .uuid = config_.UUID,
                                          .public_key = config_.PublicKey,
                                          .short_id = config_.ShortID});
  if (!cfg) return fail(cfg.error());
  engine_ = std::move(*cfg);
  bindIP_ = bind;
  return {};
}

Task<Result<ConnPtr>> RealityDialer::Dial(Context ctx, std::string destination) {
  if (auto e = ctx.err()) co_return fail(*e);
  if (auto hp = split_host_port(destination); !hp) co_return fail(hp.error());
  auto guard = co_await mu_.lock();
  if (!guard) co_return fail(ctx.err() ? *ctx.err() : Error::of(ErrKind::cancelled));
  // Checked after the lock is taken, so a dial that was queued when Close ran fails too; one
  // already past this line carries on.
  if (closed_.load()) co_return fail(Error::of(ErrKind::closed));
  const auto bind = BindIP();
  if (!engine_ || bindIP_ != bind) {
    // Cleared first, so that a failed start leaves no old configuration behind and the next dial
    // tries again.
    engine_.reset();
    if (auto r = start(bind); !r) co_return fail(r.error());
  }
  const std::string relay = join_host_port(engine_->address, std::to_string(engine_->port));
  // A named value, not a conditional expression inside the co_await: g++ 12
  // frees such a temporary wrongly when the coroutine resumes.
  std::optional<std::string> local;
  if (bind) local = bind->to_string();
  auto carrier = co_await vmess::dial_tcp_from(ctx, relay, local);
  if (!carrier) co_return fail(carrier.error());
  auto c = co_await reality::dial(ctx, std::move(*carrier), *engine_, destination,
                                  reality::DialOptions{.version = version_});
  if (!c) co_return fail(c.error());
  co_return ConnPtr(std::move(*c));
}

void RealityDialer::Close() { closed_.store(true); }

}  // namespace zv::node
