// Helpers for the multiplexer tests: loopback TCP pairs, a raw peer that
// speaks frames by hand, and a carrier whose writes can be held back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/mux/frame.h"
#include "lib/mux/session.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::mux::testing {

struct TcpPair {
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<TcpConn> a, b;
};

inline Task<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  TcpPair p;
  p.ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  auto c = co_await dial_tcp(Context::background(), p.ln->address());
  if (!c) throw std::runtime_error(c.error().message());
  p.a = std::move(*c);
  auto s = co_await p.ln->accept();
  if (!s) throw std::runtime_error(s.error().message());
  p.b = std::move(*s);
  co_return p;
}

struct Frame {
  FrameHeader header;
  std::string payload;
};

// The far end of a session, writing and reading frames by hand.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<TcpConn> c) : conn_(std::move(c)) {}

  Task<void> send_raw(std::string bytes) {
    ConstBytes one[] = {as_bytes(bytes)};
    auto r = co_await conn_->write(std::span<const ConstBytes>(one));
    if (!r) ADD_FAILURE() << "raw send: " << r.error().message();
  }
  Task<void> send(std::uint8_t type, std::uint32_t id, std::string_view payload = {}) {
    auto f = encode_frame(type, id, as_bytes(payload));
    co_await send_raw(std::string(as_string(f)));
  }
  Task<void> send(FrameType type, std::uint32_t id, std::string_view payload = {}) {
    co_await send(static_cast<std::uint8_t>(type), id, payload);
  }
  Task<void> send_data(std::uint32_t id, std::size_t total, char fill = 'x') {
    std::string chunk(kMaxPayload, fill);
    while (total > 0) {
      std::size_t k = std::min<std::size_t>(total, kMaxPayload);
      co_await send(FrameType::data, id, std::string_view(chunk).substr(0, k));
      total -= k;
    }
  }
  Task<void> send_credit(std::uint32_t id, std::uint32_t inc) {
    auto c = encode_credit(inc);
    co_await send(FrameType::credit, id, as_string(c));
  }

  // The next frame, or an error (end of stream when the session closed).
  Task<Result<Frame>> recv() {
    HeaderBytes hb;
    auto r = co_await read_full(*conn_, hb);
    if (!r) co_return fail(r.error());
    auto h = decode_header(hb);
    if (!h) co_return fail(h.error());
    Frame f{*h, std::string(h->length, '\0')};
    if (h->length > 0) {
      r = co_await read_full(*conn_, std::as_writable_bytes(std::span(f.payload)));
      if (!r) co_return fail(r.error());
    }
    co_return f;
  }

  // Sends a ping and reads frames until the pong: every frame sent before
  // has been processed by then. Returns the frames read on the way.
  Task<std::vector<Frame>> barrier() {
    co_await send(FrameType::ping, 0);
    std::vector<Frame> seen;
    for (;;) {
      auto f = co_await recv();
      if (!f) {
        ADD_FAILURE() << "barrier: " << f.error().message();
        co_return seen;
      }
      if (f->header.type == static_cast<std::uint8_t>(FrameType::pong)) co_return seen;
      seen.push_back(std::move(*f));
    }
  }

  TcpConn& conn() { return *conn_; }

 private:
  std::unique_ptr<TcpConn> conn_;
};

// A session on one end of a loopback pair and a raw peer on the other.
struct RawSetup {
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<Session> sess;
  std::unique_ptr<RawPeer> peer;
};

inline Task<RawSetup> raw_setup(StreamHandler handler = nullptr, Options opts = {}) {
  auto p = co_await tcp_pair();
  RawSetup s;
  s.ln = std::move(p.ln);
  s.sess = Session::create(std::move(p.a), std::move(handler), std::move(opts));
  s.peer = std::make_unique<RawPeer>(std::move(p.b));
  co_return s;
}

using zv::testing::LogCapture;

inline std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline Task<Result<std::string>> read_all(Conn& c) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) {
      if (is_eof(n.error())) co_return out;
      co_return fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

inline Task<Result<std::string>> read_n(Conn& c, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await read_full(c, std::as_writable_bytes(std::span(out)));
  if (!r) co_return fail(r.error());
  co_return out;
}

}  // namespace zv::mux::testing
