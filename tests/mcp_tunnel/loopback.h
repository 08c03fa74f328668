// Loopback destinations for the tunnel tests: an echo service, a counter
// that answers only after the client ended its upload, and a source that
// writes a fixed amount as fast as the tunnel lets it.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tcp.h"

namespace zv::mcp::testing {

enum class Service { echo, count, source };

struct Destination {
  std::unique_ptr<TcpListener> ln;
  std::shared_ptr<std::atomic<std::uint64_t>> written = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t source_bytes = 0;
  std::string address() const { return ln->address(); }
};

inline Task<void> serveOne(Service kind, std::unique_ptr<TcpConn> c, std::uint64_t source_bytes,
                           std::shared_ptr<std::atomic<std::uint64_t>> written) {
  std::vector<std::byte> buf(64u << 10);
  if (kind == Service::source) {
    std::uint64_t left = source_bytes;
    std::uint8_t v = 0;
    while (left > 0) {
      std::size_t n = std::min<std::uint64_t>(left, buf.size());
      for (std::size_t i = 0; i < n; ++i) buf[i] = std::byte(v++);
      if (!co_await c->write(ConstBytes(buf.data(), n))) break;
      *written += n;
      left -= n;
    }
    (void)co_await c->close_write();
    // Wait for the client to go away before closing.
    (void)co_await c->read_some(buf);
    c->close();
    co_return;
  }
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await c->read_some(buf);
    if (!n) break;
    total += *n;
    if (kind == Service::echo && !co_await c->write(ConstBytes(buf.data(), *n))) break;
  }
  if (kind == Service::count) {
    std::string reply = std::to_string(total) + "\n";
    (void)co_await c->write(as_bytes(reply));
  }
  (void)co_await c->close_write();
  (void)co_await c->read_some(buf);
  c->close();
}

inline Task<void> serveAll(std::shared_ptr<Destination> d, Service kind) {
  for (;;) {
    auto c = co_await d->ln->accept();
    if (!c) co_return;
    auto ex = (*c)->get_executor();
    asio::co_spawn(ex, serveOne(kind, std::move(*c), d->source_bytes, d->written), asio::detached);
  }
}

// Starts a destination on 127.0.0.1 (close its listener to stop it).
inline std::shared_ptr<Destination> startDestination(Executor ex, Service kind,
                                                     std::uint64_t source_bytes = 0) {
  auto d = std::make_shared<Destination>();
  auto ln = TcpListener::listen(ex, "127.0.0.1:0");
  if (!ln) return nullptr;
  d->ln = std::move(*ln);
  d->source_bytes = source_bytes;
  asio::co_spawn(ex, serveAll(d, kind), asio::detached);
  return d;
}

// A test pattern that does not repeat at record sizes.
inline std::vector<std::byte> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::byte> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = std::byte(x);
  }
  return v;
}

// Reads until end of stream.
inline Task<Result<std::vector<std::byte>>> readAll(Conn& c, std::size_t hint = 0) {
  std::vector<std::byte> out;
  out.reserve(hint);
  std::vector<std::byte> buf(48u << 10);
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) {
      if (is_eof(n.error())) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace zv::mcp::testing
