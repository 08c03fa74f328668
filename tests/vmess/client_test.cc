// The client connection against a scripted in-process server: what goes on
// the wire, the lazy response header, framing errors, end of stream, close
// and the dial's own failures.
#include "lib/vmess/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "scripted_server.h"
#include "testing/testing.h"

namespace zv::vmess {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::ScriptedServer;

// Client and scripted server both use this id; the server could not read the request header with
// another one.
constexpr char kUuid[] = "0e6b1f04-9a2f-4c5b-8a7e-3d2c1b0a9f8e";

struct Pair {
  std::unique_ptr<TcpListener> listener;
  Client client;
};

Pair make_pair(Executor ex, bool aead, std::string security) {
  Pair p;
  // Port 0 lets the system pick a free port, and the address is read back afterwards, so the tests
  // do not depend on a fixed port.
  p.listener = *TcpListener::listen(ex, "127.0.0.1:0");
  p.client.server = p.listener->address();
  p.client.uuid = kUuid;
  // alter_id selects the form of the request header: 0 gives the AEAD one, 1 the legacy one. The
  // flag given to accept() must match it.
  p.client.alter_id = aead ? 0 : 1;
  p.client.security = std::move(security);
  return p;
}

// Takes the next connection and reads its request header before returning. The keys come from that
// header, so a test can build responses and chunks as soon as it has the result.
Task<Result<ScriptedServer>> accept(TcpListener& l, bool aead) {
  auto c = co_await l.accept();
  if (!c) co_return fail(c.error());
  ScriptedServer s;
  s.conn = std::move(*c);
  // A client that never sends what the script waits for fails the test after ten seconds instead
  // of hanging it.
  s.conn->set_deadline(Clock::now() + std::chrono::seconds(10));
  s.uuid = *parse_uuid(kUuid);
  s.aead = aead;
  if (auto r = co_await s.read_request(); !r) co_return fail(r.error());
  co_return s;
}

// The text repeats every 23 bytes, which does not divide the chunk size: 8192 % 23 is 4, so the
// second full chunk starts with 'e' and not 'a'. Chunks that were swapped or repeated would show.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

Task<Result<ConnPtr>> failing_dial(const Context&, const std::string& addr) {
  co_return fail("no route to " + addr);
}

// End of stream is the good outcome and returns what was collected; for another error the partial
// data is dropped and the error passed on.
Task<Result<std::string>> read_all(zv::Conn& c) {
  std::string out;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) {
      if (is_eof(n.error())) co_return out;
      co_return fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

struct Mode {
  bool aead;
  const char* security;
  // The security byte the server must find in the request header for this name.
  u8 byte;
};
// The rows also fix how names are read: upper case is accepted, "auto" becomes ChaCha20-Poly1305,
// and both "none" and "zero" are sent as kSecNone.
const Mode kModes[] = {{true, "aes-128-gcm", kSecAes128Gcm},   {true, "auto", kSecChacha20Poly1305},
                       {true, "none", kSecNone},                {false, "AES-128-GCM", kSecAes128Gcm},
                       {false, "chacha20-poly1305", kSecChacha20Poly1305}, {false, "zero", kSecNone}};

// The request header carries the target and the client's choices; a write
// of 20000 bytes leaves as chunks of 8192, 8192 and 3616 before any response
// exists; the response header is read by the first read; the server's data
// and end marker read as data then end of stream.
TEST(ClientConn, ExchangeWithEveryHeaderAndSecurity) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(std::string(m.aead ? "aead " : "legacy ") + m.security);
    zv::testing::run<void>([&]() -> Task<void> {
      auto p = make_pair(co_await asio::this_coro::executor, m.aead, m.security);
      const std::string payload = pattern(20000);
      auto server = [&]() -> Task<void> {
        auto s = co_await accept(*p.listener, m.aead);
        // The assertion below ends this coroutine, so the reason for a failed accept is reported
        // first.
        if (!s) ADD_FAILURE() << s.error().message();
        CO_ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->options, 0x05);
        EXPECT_EQ(s->security, m.byte);
        // The padding length may differ from one request to the next, so its range is checked and
        // not a value.
        EXPECT_LE(s->padding, 15u);
        // An IPv6 target travels as type 3 with 16 raw bytes, so ::1 is fifteen zero bytes and a
        // one.
        EXPECT_EQ(s->target, (Target{3, std::string(15, '\0') + "\x01", 8443}));
        // No response has been sent: the client writes anyway.
        std::string got;
        for (std::size_t want : {8192u, 8192u, 3616u}) {
          auto c = co_await s->read_chunk();
          CO_ASSERT_TRUE(c.has_value() && c->has_value());
          EXPECT_EQ((*c)->size(), want);
          got += **c;
        }
        EXPECT_EQ(got, payload);
        // resp_v was chosen by the client and sent in its request. Returning it is how the server
        // proves that the response belongs to this request.
        CO_ASSERT_TRUE(co_await s->send_response(s->keys.resp_v));
        auto out = s->chunk("pong");
        auto more = s->chunk(pattern(9000).substr(0, 8192));
        // An empty chunk is the end marker. Chunks are built in the order they are sent, because
        // VMess counts them in the nonce when they are sealed.
        auto end = s->chunk("");
        out.insert(out.end(), more.begin(), more.end());
        out.insert(out.end(), end.begin(), end.end());
        CO_ASSERT_TRUE(co_await s->send(out));
        // This waits for the marker that the client's close() sends, so the server keeps the
        // carrier open until the exchange is really over.
        CO_ASSERT_TRUE(co_await s->read_end_marker());
      };
      auto client = [&]() -> Task<void> {
        auto conn = co_await p.client.Dial(Context::background(), "[::1]:8443");
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE(co_await (*conn)->write(as_bytes(payload)));
        auto all = co_await read_all(**conn);
        CO_ASSERT_TRUE(all.has_value());
        EXPECT_EQ(*all, "pong" + pattern(9000).substr(0, 8192));
        // The end of stream stays.
        std::array<std::byte, 8> b{};
        // Reading past the end must report end of stream again, not wait on the carrier or give
        // another error.
        auto again = co_await (*conn)->read_some(b);
        EXPECT_TRUE(!again && is_eof(again.error()));
        (*conn)->close();
      };
      // The operator runs both coroutines and finishes when both are done. Their lambdas capture
      // locals by reference, which stay alive because this frame waits here.
      co_await (server() && client());
    });
  }
}

// Everything the first read can find wrong with the response header, and
// that the failure stays for later reads.
TEST(ClientConn, ResponseHeaderFailures) {
  struct Row {
    const char* name;
    bool aead;
    // It receives the server because a response can be built only with the keys of that
    // connection.
    std::function<std::vector<u8>(ScriptedServer&)> response;  // empty vector: close at once
    std::string error;                                         // exact, or a prefix ending in ": "
  };
  // The plain header is the check byte, an option byte, the command and the length of the
  // command's data. So {resp_v, 0, 1, 4, 1, 2, 3, 4} is command 1 with four bytes of data, and
  // {resp_v, 0} ends before the command.
  std::vector<Row> rows = {
      {"wrong check byte", true, [](ScriptedServer& s) { return s.seal_response({u8(s.keys.resp_v ^ 1), 0, 0, 0}); },
       "vmess: unexpected response header"},
      {"wrong check byte, legacy", false,
       [](ScriptedServer& s) { return s.seal_response({u8(s.keys.resp_v + 1), 0, 0, 0}); },
       "vmess: unexpected response header"},
      {"dynamic port command", true,
       [](ScriptedServer& s) { return s.seal_response({s.keys.resp_v, 0, 1, 4, 1, 2, 3, 4}); },
       "vmess: dynamic port not supported"},
      {"dynamic port command, legacy", false,
       [](ScriptedServer& s) { return s.seal_response({s.keys.resp_v, 0, 1, 0}); },
       "vmess: dynamic port not supported"},
      {"short header", true, [](ScriptedServer& s) { return s.seal_response({s.keys.resp_v, 0}); },
       "vmess: short response header"},
      {"tampered length", true,
       [](ScriptedServer& s) {
         auto r = s.seal_response({s.keys.resp_v, 0, 0, 0});
         // The sealed header length takes the first 18 bytes, two of length and 16 of tag, so a
         // change in byte 3 makes the length itself fail to open.
         r[3] ^= 0x40;
         return r;
       },
       "vmess: read response header: "},
      {"tampered header", true,
       [](ScriptedServer& s) {
         auto r = s.seal_response({s.keys.resp_v, 0, 0, 0});
         // The last byte belongs to the tag of the header part; the length before it still opens
         // correctly.
         r.back() ^= 0x01;
         return r;
       },
       "vmess: read response header: "},
      {"closed before the header", true, [](ScriptedServer&) { return std::vector<u8>(); },
       "vmess: read response header: unexpected EOF"},
      {"closed half way", true,
       [](ScriptedServer& s) {
         auto r = s.seal_response({s.keys.resp_v, 0, 0, 0});
         // 25 bytes cover the 18 of the sealed length and seven of the header behind it, so the
         // stream ends while the header is being read.
         r.resize(25);
         return r;
       },
       "vmess: read response header: unexpected EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zv::testing::run<void>([&]() -> Task<void> {
      auto p = make_pair(co_await asio::this_coro::executor, row.aead, "aes-128-gcm");
      auto server = [&]() -> Task<void> {
        auto s = co_await accept(*p.listener, row.aead);
        CO_ASSERT_TRUE(s.has_value());
        auto bytes = row.response(*s);
        if (!bytes.empty()) CO_ASSERT_TRUE(co_await s->send(bytes));
        s->conn->close();
      };
      auto client = [&]() -> Task<void> {
        auto conn = co_await p.client.Dial(Context::background(), "example.com:80");
        CO_ASSERT_TRUE(conn.has_value());
        std::array<std::byte, 16> b{};
        // The second read finds nothing new on the carrier and must still give the same error,
        // which the connection therefore has to remember.
        for (int i = 0; i < 2; ++i) {
          auto r = co_await (*conn)->read_some(b);
          CO_ASSERT_FALSE(r.has_value());
          // When the expected text ends in ": ", the rest comes from a lower layer, so only the
          // beginning is compared.
          if (row.error.ends_with(": "))
            EXPECT_EQ(r.error().message().rfind(row.error, 0), 0u) << r.error().message();
          else
            EXPECT_EQ(r.error().message(), row.error);
          // A broken response must not look like a clean end of stream, or the caller would take
          // the missing data for a complete, empty answer.
          EXPECT_FALSE(is_eof(r.error()));
        }
      };
      co_await (server() && client());
    });
  }
}

// Chunk framing faults the reader must refuse, after good data was read.
TEST(ClientConn, ChunkFailures) {
  struct Row {
    const char* name;
    const char* security;
    std::function<std::vector<u8>(ScriptedServer&)> after_good;
    std::string error;
  };
  // The numbers sit next to the limits. A sealed chunk holds at most 8192 + 16 = 8208 bytes, so
  // 8209 is too long; without a tag the limit is 8192, so 8193 is. A length of 15 cannot even hold
  // the tag.
  std::vector<Row> rows = {
      {"oversized", "aes-128-gcm", [](ScriptedServer& s) { return s.length_word(8209); },
       "vmess: oversized chunk 8209"},
      {"below the tag", "chacha20-poly1305", [](ScriptedServer& s) { return s.length_word(15); },
       "vmess: bad chunk size 15"},
      {"oversized plain", "none", [](ScriptedServer& s) { return s.length_word(8193); },
       "vmess: oversized chunk 8193"},
      {"tampered", "aes-128-gcm", [](ScriptedServer& s) { return s.chunk("tampered data", true); },
       "vmess: chunk decrypt: "},
      {"tampered chacha", "chacha20-poly1305", [](ScriptedServer& s) { return s.chunk("tampered data", true); },
       "vmess: chunk decrypt: "},
      {"cut short", "aes-128-gcm",
       [](ScriptedServer& s) {
         auto c = s.chunk("never complete");
         // The length word still announces the full chunk, so the reader is waiting for three more
         // bytes when the server closes.
         c.resize(c.size() - 3);
         return c;
       },
       "unexpected EOF"},
  };
  // A reader's buffer that holds a whole chunk gets it decrypted straight
  // in; a smaller one gets it through the connection's own buffer.
  for (std::size_t read_size : {16, 8})
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(read_size));
    zv::testing::run<void>([&]() -> Task<void> {
      auto p = make_pair(co_await asio::this_coro::executor, true, row.security);
      auto server = [&]() -> Task<void> {
        auto s = co_await accept(*p.listener, true);
        CO_ASSERT_TRUE(s.has_value());
        CO_ASSERT_TRUE(co_await s->send_response(s->keys.resp_v));
        auto bytes = s->chunk("good");
        // Called after the good chunk has been built, so the bad bytes continue the same chunk
        // sequence and fail for their own fault, not for being out of order.
        auto bad = row.after_good(*s);
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        // Good and bad bytes leave together, so the client may already hold the fault when it
        // hands out the good data.
        CO_ASSERT_TRUE(co_await s->send(bytes));
        s->conn->close();
      };
      auto client = [&]() -> Task<void> {
        auto conn = co_await p.client.Dial(Context::background(), "10.1.2.3:80");
        CO_ASSERT_TRUE(conn.has_value());
        std::array<std::byte, 16> storage{};
        // "tampered data" has 13 bytes and "never complete" 14, so they fit a 16-byte buffer but
        // not one of 8 bytes. The four bytes of "good" fit both.
        auto b = std::span(storage).first(read_size);
        auto n = co_await (*conn)->read_some(b);
        CO_ASSERT_TRUE(n.has_value());
        // The fault behind the good chunk must not cost the caller that chunk; it is reported by
        // the next read.
        EXPECT_EQ(as_string(ConstBytes(b.data(), *n)), "good");
        auto r = co_await (*conn)->read_some(b);
        CO_ASSERT_FALSE(r.has_value());
        if (row.error.ends_with(": "))
          EXPECT_EQ(r.error().message().rfind(row.error, 0), 0u) << r.error().message();
        else
          EXPECT_EQ(r.error().message(), row.error);
        EXPECT_FALSE(is_eof(r.error()));
      };
      co_await (server() && client());
    });
  }
}

// close() sends the end marker before closing; close_write() sends it and
// leaves reading open; writes after either are refused.
TEST(ClientConn, EndMarkerOnCloseAndHalfClose) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(std::string(m.aead ? "aead " : "legacy ") + m.security);
    zv::testing::run<void>([&]() -> Task<void> {
      auto p = make_pair(co_await asio::this_coro::executor, m.aead, m.security);
      auto server = [&]() -> Task<void> {
        // First connection: data, then the marker from close(), then EOF.
        auto s = co_await accept(*p.listener, m.aead);
        CO_ASSERT_TRUE(s.has_value());
        auto c = co_await s->read_chunk();
        CO_ASSERT_TRUE(c.has_value() && c->has_value());
        EXPECT_EQ(**c, "bye");
        // The marker has to come before the end of the carrier: with a bare close the server could
        // not tell a finished stream from one that was cut off.
        CO_ASSERT_TRUE(co_await s->read_end_marker());
        std::array<std::byte, 1> b{};
        auto eof = co_await s->conn->read_some(b);
        EXPECT_TRUE(!eof && is_eof(eof.error()));
        // Second: the marker from close_write(), then the answer still arrives.
        auto s2 = co_await accept(*p.listener, m.aead);
        CO_ASSERT_TRUE(s2.has_value());
        CO_ASSERT_TRUE(co_await s2->read_end_marker());
        auto answer = s2->chunk("answer");
        auto end = s2->chunk("");
        answer.insert(answer.end(), end.begin(), end.end());
        std::vector<u8> head = {s2->keys.resp_v, 0, 0, 0};
        // The response header is sent after the client has ended its sending side, so the client
        // still has to read and check it then.
        CO_ASSERT_TRUE(co_await s2->send(s2->seal_response(head)));
        CO_ASSERT_TRUE(co_await s2->send(answer));
      };
      auto client = [&]() -> Task<void> {
        auto conn = co_await p.client.Dial(Context::background(), "127.0.0.1:9");
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE(co_await (*conn)->write(as_bytes("bye")));
        (*conn)->close();
        EXPECT_FALSE(co_await (*conn)->write(as_bytes("late")));
        // Dropping the connection right after close() must not lose the end marker, which the
        // server may not have read yet.
        conn->reset();

        auto c2 = co_await p.client.Dial(Context::background(), "127.0.0.1:9");
        CO_ASSERT_TRUE(c2.has_value());
        CO_ASSERT_TRUE(co_await (*c2)->close_write());
        auto w = co_await (*c2)->write(as_bytes("late"));
        CO_ASSERT_FALSE(w.has_value());
        EXPECT_TRUE(is_closed(w.error()));
        // close_write() ended one direction only, so the response header, the answer and the
        // server's own end marker still come through.
        auto all = co_await read_all(**c2);
        CO_ASSERT_TRUE(all.has_value());
        EXPECT_EQ(*all, "answer");
      };
      co_await (server() && client());
    });
  }
}

// A bulk download: chunks arriving in large bursts read back exactly
// (however many chunks one carrier read brings in), and a close() while a
// read waits for more ends that read as closed.
TEST(ClientConn, BulkDownloadThenCloseDuringRead) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(std::string(m.aead ? "aead " : "legacy ") + m.security);
    zv::testing::run<void>([&]() -> Task<void> {
      auto p = make_pair(co_await asio::this_coro::executor, m.aead, m.security);
      std::string payload = pattern(3 * 1000 * 1000 + 17);
      // The plain pattern could hide a loss of a multiple of 23 bytes. Every 4099th byte is
      // therefore replaced by its running number, 0 to 731, cut to one byte.
      for (std::size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>(i / 4099);
      // Holds the server until the client's last check. If it returned earlier its connection
      // would be destroyed, and the waiting read would see the carrier end instead of its own
      // close().
      Event done;
      auto server = [&]() -> Task<void> {
        auto s = co_await accept(*p.listener, m.aead);
        CO_ASSERT_TRUE(s.has_value());
        CO_ASSERT_TRUE(co_await s->send_response(s->keys.resp_v));
        // Chunks of varied sizes, sent about 600 KB at a time.
        std::vector<u8> burst;
        std::size_t sizes[] = {8192, 1, 5000, 8192, 8192, 300};
        for (std::size_t off = 0, k = 0; off < payload.size(); ++k) {
          // The last chunk is trimmed to what is left. n is never 0 here, which matters because an
          // empty chunk would end the stream.
          std::size_t n = std::min(sizes[k % std::size(sizes)], payload.size() - off);
          auto c = s->chunk(std::string_view(payload).substr(off, n));
          burst.insert(burst.end(), c.begin(), c.end());
          off += n;
          // The second condition sends the tail, which would otherwise stay in the buffer whenever
          // it is below 600000 bytes.
          if (burst.size() > 600000 || off == payload.size()) {
            CO_ASSERT_TRUE(co_await s->send(std::move(burst)));
            // The vector was moved from and its content is unspecified, so it is cleared before
            // being filled again.
            burst.clear();
          }
        }
        co_await done.wait();
      };
      auto client = [&]() -> Task<void> {
        auto conn = co_await p.client.Dial(Context::background(), "127.0.0.1:9");
        CO_ASSERT_TRUE(conn.has_value());
        std::string got;
        std::vector<std::byte> buf(300 * 1024);
        // Large reads take many chunks at once; small ones split chunks.
        std::size_t read_sizes[] = {buf.size(), 4097, 7};
        for (std::size_t k = 0; got.size() < payload.size(); ++k) {
          auto n = co_await (*conn)->read_some(std::span(buf).first(read_sizes[k % std::size(read_sizes)]));
          CO_ASSERT_TRUE(n.has_value());
          got.append(as_string(ConstBytes(buf.data(), *n)));
        }
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MB.
        EXPECT_TRUE(got == payload);
        auto closer = [&]() -> Task<void> {
          // The delay gives the read time to start waiting; an earlier close() would test a read
          // on a connection that is already closed.
          co_await sleep_for(std::chrono::milliseconds(50));
          (*conn)->close();
        };
        // An asio awaitable does not run until it is awaited, so this read starts in the next
        // statement, ahead of the closer.
        auto pending = (*conn)->read_some(buf);
        // The closer returns nothing, so the combined result is that of the read alone.
        auto r = co_await (std::move(pending) && closer());
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(is_closed(r.error())) << r.error().message();
        done.set();
      };
      co_await (server() && client());
    });
  }
}

// A close() while a write is stuck (the server reads nothing) closes the
// carrier at once, without a marker, and ends the write.
TEST(ClientConn, CloseDuringBlockedWrite) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto p = make_pair(co_await asio::this_coro::executor, true, "aes-128-gcm");
    // Keeps the server's connection open, and unread, after the server coroutine has returned.
    // Destroyed there, it would end the client's write before close() could.
    std::optional<ScriptedServer> kept;
    Event accepted;
    auto server = [&]() -> Task<void> {
      auto s = co_await accept(*p.listener, true);
      CO_ASSERT_TRUE(s.has_value());
      kept.emplace(std::move(*s));
      accepted.set();
    };
    auto client = [&]() -> Task<void> {
      auto conn = co_await p.client.Dial(Context::background(), "127.0.0.1:9");
      CO_ASSERT_TRUE(conn.has_value());
      // Dial sends the request header itself, before any write, so the server can finish accept()
      // and the client can wait for that here without a deadlock.
      co_await accepted.wait();
      auto* raw = conn->get();
      auto closer = [raw]() -> Task<void> {
        co_await sleep_for(std::chrono::milliseconds(200));
        raw->close();
      };
      // 64 MB is meant to exceed what the socket buffers on both sides take, so the write is still
      // waiting when close() comes 200 ms later.
      const std::string big(64 << 20, 'x');
      auto writer = [&]() -> Task<Result<void>> { co_return co_await raw->write(as_bytes(big)); };
      auto started = Clock::now();
      auto w = co_await (writer() && closer());
      CO_ASSERT_FALSE(w.has_value());
      EXPECT_TRUE(is_closed(w.error())) << w.error().message();
      // close() must not wait for the stuck write to finish or for the server's ten-second
      // deadline to pass.
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
      // What reached the server is whole chunks, perhaps the start of one,
      // and never an end marker.
      for (;;) {
        // A failed read means the carrier ended, possibly inside a chunk, and stops the loop. A
        // successful read without a value would be the end marker, which would wrongly present the
        // cut upload as complete.
        auto c = co_await kept->read_chunk();
        if (!c) break;
        CO_ASSERT_TRUE(c->has_value());
      }
    };
    co_await (server() && client());
  });
}

// A read deadline that passes while the response is awaited fails that read
// only; the header arriving later is read normally.
TEST(ClientConn, DeadlineDoesNotBreakTheStream) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto p = make_pair(co_await asio::this_coro::executor, true, "chacha20");
    Event timed_out;
    auto server = [&]() -> Task<void> {
      auto s = co_await accept(*p.listener, true);
      CO_ASSERT_TRUE(s.has_value());
      std::vector<u8> head = {s->keys.resp_v, 0, 0, 0};
      // The header is sealed once and sent in two parts. The first ten bytes are fewer than the 18
      // of the sealed length, so the client's read stops in the middle of that field.
      auto resp = s->seal_response(head);
      // Half the response header, then the rest after the client timed out.
      CO_ASSERT_TRUE(co_await s->send(std::vector<u8>(resp.begin(), resp.begin() + 10)));
      co_await timed_out.wait();
      std::vector<u8> rest(resp.begin() + 10, resp.end());
      auto c = s->chunk("late but fine");
      rest.insert(rest.end(), c.begin(), c.end());
      // The rest of the header and the first chunk arrive together, so the second read has to
      // finish the one and go on into the other.
      CO_ASSERT_TRUE(co_await s->send(rest));
    };
    auto client = [&]() -> Task<void> {
      auto conn = co_await p.client.Dial(Context::background(), "127.0.0.1:9");
      CO_ASSERT_TRUE(conn.has_value());
      std::array<std::byte, 64> b{};
      (*conn)->set_read_deadline(Clock::now() + std::chrono::milliseconds(100));
      auto r = co_await (*conn)->read_some(b);
      CO_ASSERT_FALSE(r.has_value());
      // The ten bytes already received must be kept. If this read threw them away, the next one
      // would start in the middle of the sealed length and fail to open it.
      EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
      (*conn)->set_read_deadline(TimePoint::max());
      // The deadline was lifted just before; left in place, it would already have passed for the
      // second read.
      timed_out.set();
      auto n = co_await (*conn)->read_some(b);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(as_string(ConstBytes(b.data(), *n)), "late but fine");
    };
    co_await (server() && client());
  });
}

// The dial's own failures, each before or without a server.
// g++ 12 reports a false mismatched operator delete for this coroutine's
// frame (its own frame allocator is used both ways).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> dial_failures() {
  {
    auto ex = co_await asio::this_coro::executor;
    // A port nothing listens on.
    std::string closed_addr;
    {
      // The system picks a port, and the listener is destroyed at the end of this block. The
      // address stays valid in form, but connections to it are refused.
      auto l = *TcpListener::listen(ex, "127.0.0.1:0");
      closed_addr = l->address();
    }
    // A client that is valid except that nobody listens at its server. A row whose error is not a
    // "dial server" one thus shows that the check comes before the connection attempt.
    auto base = [&] {
      Client c;
      c.server = closed_addr;
      c.uuid = kUuid;
      return c;
    };
    struct Row {
      const char* name;
      // Receives both the client and the target, since a row may spoil either of them.
      std::function<void(Client&, std::string&)> change;
      std::string error;  // exact, or a prefix ending in ": "
    };
    // The target "example.com" has no port, and a name of 256 characters is one more than a
    // one-byte length can state. The "refused" row changes nothing and so reaches the closed port.
    std::vector<Row> rows = {
        {"unknown security", [](Client& c, std::string&) { c.security = "rc4-md5"; },
         "vmess: unknown security \"rc4-md5\""},
        {"bad target", [](Client&, std::string& t) { t = "example.com"; }, "vmess: bad target \"example.com\": "},
        {"long host", [](Client&, std::string& t) { t = std::string(256, 'h') + ":80"; }, "vmess: host too long"},
        {"short uuid", [](Client& c, std::string&) { c.uuid = "0e6b1f04"; }, "vmess: invalid uuid length 8"},
        {"bad uuid", [](Client& c, std::string&) { c.uuid = "0e6b1f04-9a2f-4c5b-8a7e-3d2c1b0a9fzz"; },
         "vmess: invalid uuid \"0e6b1f04-9a2f-4c5b-8a7e-3d2c1b0a9fzz\": "},
        {"unverified TLS",
         [](Client& c, std::string&) {
           c.tls = TlsConfig{};
           // The refusal comes before the server is dialed, so no request leaves on a connection
           // whose certificate would go unchecked.
           c.tls->insecure_skip_verify = true;
         },
         "vmess: TLS requires server certificate verification"},
        {"refused", [](Client&, std::string&) {}, "vmess: dial server " + closed_addr + ": "},
        {"custom dial fails",
         [](Client& c, std::string&) {
           c.dial = failing_dial;
         },
         "vmess: dial server " + closed_addr + ": no route to " + closed_addr},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      Client c = base();
      std::string target = "example.com:443";
      row.change(c, target);
      auto r = co_await c.Dial(Context::background(), target);
      CO_ASSERT_FALSE(r.has_value());
      if (row.error.ends_with(": "))
        EXPECT_EQ(r.error().message().rfind(row.error, 0), 0u) << r.error().message();
      else
        EXPECT_EQ(r.error().message(), row.error);
    }
    // A cancelled context ends the dial with its own error.
    auto ctx = Context::background().child();
    // Cancelled before Dial starts. The error must still be recognised as a cancellation, not as
    // the refused connection this client would otherwise report.
    ctx.cancel();
    Client c = base();
    auto r = co_await c.Dial(ctx, "example.com:443");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_cancelled(r.error())) << r.error().message();
  }
}

#pragma GCC diagnostic pop

TEST(ClientDial, Failures) { zv::testing::run<void>(dial_failures); }

// A dial operation given by the caller carries the connection (the REALITY
// route); the server address is passed to it and never resolved here.
TEST(ClientDial, CustomDialOperationCarriesTheConnection) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto p = make_pair(co_await asio::this_coro::executor, true, "aes-128-gcm");
    std::string real = p.client.server;
    // Names under .invalid never resolve, so the dial could not succeed if the client looked up
    // its server itself. The real address is kept aside for the custom operation.
    p.client.server = "node.invalid:443";
    std::vector<std::string> asked;
    // Captures asked and real by reference; both live in this frame until the two coroutines are
    // done.
    p.client.dial = [&](const Context& ctx, const std::string& addr) -> Task<Result<ConnPtr>> {
      asked.push_back(addr);
      auto c = co_await dial_tcp(ctx, real);
      if (!c) co_return fail(c.error());
      co_return ConnPtr(std::move(*c));
    };
    auto server = [&]() -> Task<void> {
      auto s = co_await accept(*p.listener, true);
      CO_ASSERT_TRUE(s.has_value());
      // A host name travels as type 2 with its text unchanged, which leaves the lookup to the
      // server.
      EXPECT_EQ(s->target, (Target{2, "svc.example", 25}));
      CO_ASSERT_TRUE(co_await s->send_response(s->keys.resp_v));
      CO_ASSERT_TRUE(co_await s->send(s->chunk("via relay")));
    };
    auto client = [&]() -> Task<void> {
      auto conn = co_await p.client.Dial(Context::background(), "svc.example:25");
      CO_ASSERT_TRUE(conn.has_value());
      std::array<std::byte, 32> b{};
      auto n = co_await (*conn)->read_some(b);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(as_string(ConstBytes(b.data(), *n)), "via relay");
    };
    co_await (server() && client());
    // The operation was called exactly once and got the configured address, port included, as it
    // was written.
    EXPECT_EQ(asked, std::vector<std::string>{"node.invalid:443"});
  });
}

}  // namespace
}  // namespace zv::vmess

namespace zv::vmess {
namespace {

// The local address option picks the source address of the TCP dial.
TEST(ClientDial, BindsTheLocalAddress) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto p = make_pair(co_await asio::this_coro::executor, true, "aes-128-gcm");
    p.client.local_ip = "127.0.0.2";
    auto server = [&]() -> Task<void> {
      auto s = co_await accept(*p.listener, true);
      CO_ASSERT_TRUE(s.has_value());
      // The port of the client's side is picked by the system, so only the address in front of it
      // is compared.
      EXPECT_EQ(s->conn->remote_address().rfind("127.0.0.2:", 0), 0u) << s->conn->remote_address();
    };
    auto client = [&]() -> Task<void> {
      auto conn = co_await p.client.Dial(Context::background(), "example.com:443");
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_EQ((*conn)->local_address().rfind("127.0.0.2:", 0), 0u);
    };
    co_await (server() && client());

    // A local address of the other family cannot reach the server.
    Client other = p.client;
    // An IPv6 source cannot be used towards an IPv4 server. The listener is still open, so the
    // failure comes from the address and not from a refused port.
    other.local_ip = "::1";
    auto r = co_await other.Dial(Context::background(), "example.com:443");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("vmess: dial server " + p.client.server + ": ", 0), 0u)
        << r.error().message();
  });
}

// A server that accepts but never answers the TLS handshake: the context's
// deadline ends the dial, which reports the TLS step.
TEST(ClientDial, ContextEndsAStuckTlsHandshake) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = *TcpListener::listen(ex, "127.0.0.1:0");
    // Keeps the accepted socket open and silent. If it were dropped the handshake would end with a
    // closed connection, not with the deadline.
    std::unique_ptr<TcpConn> held;
    auto server = [&]() -> Task<void> {
      auto c = co_await l->accept();
      if (c) held = std::move(*c);
    };
    auto client = [&]() -> Task<void> {
      Client c;
      c.server = l->address();
      c.uuid = kUuid;
      c.tls = TlsConfig{.server_name = "localhost"};
      auto started = Clock::now();
      // The 300 ms cover the whole dial: the TCP connection succeeds at once, and the time runs
      // out while the client waits for the handshake reply.
      auto r = co_await c.Dial(Context::background().with_timeout(std::chrono::milliseconds(300)), "example.com:443");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message().rfind("vmess: verify TLS at " + c.server + ": ", 0), 0u) << r.error().message();
      // The message names the TLS step, yet the error must still count as a timeout, so adding the
      // prefix may not hide the kind of the error.
      EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    };
    co_await (server() && client());
  });
}

}  // namespace
}  // namespace zv::vmess
