/*
 * Runs the TLS client connection against a real TLS server over TCP. Each test gives the server a
 * script to run on its Peer, drives the client from a coroutine, and calls join() once the client
 * is done. The two sides keep in step only through the bytes they exchange, so the order of reads
 * and writes in a script must match the order in the coroutine. The tests cover plain data
 * transfer, handing the stream back to the raw carrier, key updates, timeouts, refused
 * certificates and broken streams.
 */
#include "lib/tls13/conn.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/tls13/plain_hello.h"
#include "lib/tls13/verify.h"
#include "runtime/event.h"
#include "runtime/tcp.h"
#include "testing/testing.h"
#include "tls13/ssl_server.h"

namespace zv::tls13 {
namespace {

using testpki::KeyType;
using testserver::Options;
using testserver::Peer;
using testserver::Server;

// Test data in which lost, repeated or moved blocks show up. 131 is odd, so i * 131 runs through
// all 256 byte values, and i >> 9 shifts the sequence by one every 512 bytes: with seed 0, byte 0
// is 0 and byte 512 is 1. The whole repeats only after 512 * 256 = 131072 bytes.
std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9) + seed) & 0xff);
  return s;
}

// Builds a store that holds just this test CA. It throws instead of returning an error, since
// without roots the test has nothing to check.
std::shared_ptr<const TrustStore> roots_of(const testpki::Issued& ca) {
  auto s = TrustStore::from_pem(ca.cert_pem());
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

// Dials, builds a plain hello and runs the handshake, passing on the first error. The host goes
// both into the hello and into the certificate check. The string views in alpn must stay valid
// until the hello is built, which happens only after the dial has been awaited.
Task<Result<std::unique_ptr<TlsClientConn>>> connect(std::string addr,
                                                     std::shared_ptr<const TrustStore> roots,
                                                     std::string host = "localhost",
                                                     std::vector<std::string_view> alpn = {},
                                                     std::size_t hello_padding = 0) {
  auto tcp = co_await dial_tcp(Context::background().with_timeout(5s), addr);
  if (!tcp) co_return fail(tcp.error());
  auto hello = plain_client_hello(host, alpn);
  if (!hello) co_return fail(hello.error());
  if (hello_padding > 0) {
    // The padding extension (21), before the key share.
    hello->parts.extensions.insert(hello->parts.extensions.end() - 1,
                                   OwnedExtension{21, Bytes(hello_padding, 0)});
    // The message was encoded before the padding went in, so it has to be encoded again from the
    // changed parts. The key stays the same and still matches the key share in them.
    hello->message = encode_client_hello(hello->parts);
  }
  co_return co_await TlsClientConn::handshake(ConnPtr(std::move(*tcp)), std::move(hello->message),
                                              std::move(hello->key), chain_check(std::move(roots), host));
}

// Reads exactly n bytes, across as many records as that takes, or returns the error that stopped
// it. Bytes read before an error are dropped.
Task<Result<std::string>> read_n(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  auto r = co_await read_full(c, std::as_writable_bytes(std::span(s)));
  if (!r) co_return fail(r.error());
  co_return s;
}

// What a read gives once the stream has ended.
Task<Result<std::size_t>> read_end(Conn& c) {
  // The buffer has room, so stray data would come back as a value and fail the callers, which all
  // expect an error here.
  char b[16];
  co_return co_await c.read_some(std::as_writable_bytes(std::span(b)));
}

// Sends 100000 bytes each way for each of the 3 suites with each of the 4 server key types, 12
// connections in all, and then closes in order from the client's side first.
TEST(TlsClientConn, EchoEverySuiteAndKey) {
  const std::pair<const char*, CipherSuite> suites[] = {
      {"TLS_AES_128_GCM_SHA256", CipherSuite::aes128_gcm_sha256},
      {"TLS_AES_256_GCM_SHA384", CipherSuite::aes256_gcm_sha384},
      {"TLS_CHACHA20_POLY1305_SHA256", CipherSuite::chacha20_poly1305_sha256},
  };
  const KeyType keys[] = {KeyType::ec_p256, KeyType::ec_p384, KeyType::rsa2048, KeyType::ed25519};
  const std::string payload = pattern(100'000);
  for (const auto& entry : suites) {
    const char* suite_name = entry.first;
    const CipherSuite suite = entry.second;
    for (KeyType key : keys) {
      SCOPED_TRACE(std::string(suite_name) + " key " + std::to_string(static_cast<int>(key)));
      const auto pki = testpki::server_pki(key);
      Options opt;
      // The server accepts one suite only, so the handshake has to settle on it, and suite() can
      // be compared with the table below.
      opt.ciphersuites = suite_name;
      Server server(pki.server, opt, [&](Peer& p) {
        p.handshake();
        const std::string got = p.read(payload.size());
        if (got != payload) throw std::runtime_error("server got other bytes");
        // Back in records of uneven sizes, the largest ones full.
        const std::size_t sizes[] = {1, 100, 16384, 5000, 16384, 333};
        for (std::size_t off = 0, i = 0; off < got.size(); ++i) {
          // One round of sizes adds up to 38202 bytes. Two rounds make 76404, the next four writes
          // bring it to 97889, and the last write is cut from 16384 to the remaining 2111.
          const std::size_t n = std::min(sizes[i % std::size(sizes)], got.size() - off);
          p.write(std::string_view(got).substr(off, n));
          off += n;
        }
        // The server answers the client's close_notify with its own only after seeing it, so the
        // client must still be able to read after close_write().
        if (!p.read_close_notify()) throw std::runtime_error("no close_notify from the client");
        p.close_notify();
      });
      zv::testing::run<void>([&]() -> Task<void> {
        auto c = co_await connect(server.address(), roots_of(pki.ca));
        CO_ASSERT_TRUE(c.has_value());
        EXPECT_EQ((*c)->suite(), suite);
        // A gather list of odd pieces: records are filled across pieces.
        const std::string_view v(payload);
        // The pieces start at 0, 1, 5001, 21385 and 38385 and cover the payload without gaps; the
        // last one holds 61615 bytes. Two of them are longer than the 16384 bytes that fit in one
        // record, so pieces must be split as well as joined.
        const ConstBytes pieces[] = {as_bytes(v.substr(0, 1)), as_bytes(v.substr(1, 5000)),
                                     as_bytes(v.substr(5001, 16384)), as_bytes(v.substr(21385, 17000)),
                                     as_bytes(v.substr(38385))};
        auto w = co_await (*c)->write(std::span<const ConstBytes>(pieces));
        CO_ASSERT_TRUE(w.has_value());
        auto back = co_await read_n(**c, payload.size());
        CO_ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == payload);
        auto cw = co_await (*c)->close_write();
        EXPECT_TRUE(cw.has_value());
        auto end = co_await read_end(**c);
        CO_ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(is_eof(end.error())) << end.error().message();
        // A proper close gives the plain end-of-stream error, with no TLS text of its own.
        // StreamFaults shows the other wording, for an end without close_notify.
        EXPECT_EQ(end.error().message(), Error::of(ErrKind::eof).message());
      });
      EXPECT_EQ(server.join(), "");
    }
  }
}

// Hands the client the server's handshake and records in small portions, so that record headers
// and bodies arrive in parts and must be put together over several reads of the carrier.
TEST(TlsClientConn, TrickledFlightAndRecords) {
  const auto pki = testpki::server_pki();
  const std::string payload = pattern(40'000, 7);
  Server server(pki.server, Options{}, [&](Peer& p) {
    p.handshake(3);
    for (std::size_t off = 0, i = 0; off < payload.size(); ++i) {
      // The 40000 bytes go out as 777, 16384, 777, 16384, 777 and a last 4901, while the second
      // argument of write goes from 1 to 6.
      const std::size_t n = std::min<std::size_t>(i % 2 ? 16384 : 777, payload.size() - off);
      p.write(std::string_view(payload).substr(off, n), 1 + i % 7);
      off += n;
    }
    p.close_notify();
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    auto got = co_await read_n(**c, payload.size());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == payload);
    auto end = co_await read_end(**c);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(is_eof(end.error()));
  });
  EXPECT_EQ(server.join(), "");
}

TEST(TlsClientConn, ReadsSpanRecordsAndKeepLeftovers) {
  const auto pki = testpki::server_pki();
  Options opt;
  opt.tickets = 0;
  std::string all;
  // Each block of 100 gets its own seed, so swapped or repeated records change the result.
  for (int i = 0; i < 40; ++i) all += pattern(100, static_cast<unsigned>(i));
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    for (int i = 0; i < 40; ++i)
      p.write(std::string_view(all).substr(static_cast<std::size_t>(i) * 100, 100), 0, false);
    p.flush();  // forty records in one send
    // Waits for the client's last byte, so the server does not close while the client is still
    // reading.
    p.read(1);
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    std::string got;
    char small[7];
    // Seven bytes at most from a record of 100: the rest of that record must be kept and come
    // first in the next read.
    auto n = co_await (*c)->read_some(std::as_writable_bytes(std::span(small)));
    CO_ASSERT_TRUE(n.has_value());
    got.append(small, *n);
    std::size_t largest = 0;
    std::vector<char> big(1 << 16);
    while (got.size() < all.size()) {
      auto m = co_await (*c)->read_some(std::as_writable_bytes(std::span(big)));
      CO_ASSERT_TRUE(m.has_value());
      got.append(big.data(), *m);
      largest = std::max(largest, *m);
    }
    EXPECT_TRUE(got == all);
    // The records were all there: one read took many of them.
    EXPECT_GT(largest, 1000u);
    EXPECT_TRUE((co_await (*c)->write(as_bytes("x"))).has_value());
  });
  EXPECT_EQ(server.join(), "");
}

// Leaves TLS altogether in the middle of a record. What was decrypted but not read, what was
// received but not decrypted, and the carrier itself must all be handed over, with no byte lost or
// out of order.
TEST(TlsClientConn, TakeBufferedKeepsStreamOrder) {
  const auto pki = testpki::server_pki();
  Options opt;
  opt.tickets = 0;
  std::atomic<std::size_t> second_record = 0;
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    p.write("hello", 0, false);
    // With false as its last argument, write leaves the sealed record in the peer's output, and
    // take_output() removes it. That gives the size of each record and lets the script join them
    // with raw bytes.
    const std::string first = p.take_output();
    p.write("world", 0, false);
    const std::string second = p.take_output();
    // Stored before the send, so the size is set by the time the client has the bytes and compares
    // against it.
    second_record = second.size();
    // Two records and raw bytes behind them, all in one send.
    p.send_raw(first + second + "RAW-BYTES");
    if (p.recv_raw(4) != "ping") throw std::runtime_error("no raw ping");
    p.send_raw("pong");
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    char two[2];
    // Two bytes fill the buffer from the first record alone, so the second one need not be opened
    // and stays sealed for take_buffered().
    auto n = co_await (*c)->read_some(std::as_writable_bytes(std::span(two)));
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(two, *n), "he");
    auto u = (*c)->take_buffered();
    EXPECT_EQ(std::string(as_string(u.plaintext)), "llo");
    const std::string raw(as_string(u.raw));
    // The 9 is the length of RAW-BYTES. The match is exact, so no other record may be in the
    // stream behind the first one.
    EXPECT_EQ(raw.size(), second_record + 9);
    EXPECT_TRUE(raw.ends_with("RAW-BYTES"));
    EXPECT_EQ(raw[0], 23);  // the still sealed "world" record
    CO_ASSERT_TRUE(u.inner != nullptr);
    EXPECT_TRUE((co_await u.inner->write(as_bytes("ping"))).has_value());
    // From here on both sides speak without TLS on the same TCP connection.
    auto pong = co_await read_n(*u.inner, 4);
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, "pong");
    // The TLS layer is spent.
    auto r = co_await read_end(**c);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_closed(r.error()));
    auto w = co_await (*c)->write(as_bytes("x"));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(is_closed(w.error()));
  });
  EXPECT_EQ(server.join(), "");
}

// Leaves TLS in the reading direction only. Unlike take_buffered(), this call leaves the carrier
// with the connection, which goes on sealing what it writes and lends the carrier through inner().
TEST(TlsClientConn, TakeReadBufferedKeepsTheSendingSide) {
  const auto pki = testpki::server_pki();
  Options opt;
  opt.tickets = 0;
  std::atomic<std::size_t> second_record = 0;
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    p.write("hello", 0, false);
    const std::string first = p.take_output();
    p.write("world", 0, false);
    const std::string second = p.take_output();
    second_record = second.size();
    p.send_raw(first + second + "RAW-BYTES");
    // Our side still reads records from the client, then raw bytes.
    if (p.read(9) != "still-tls") throw std::runtime_error("no record after the reader left");
    p.send_raw("ack!");  // so the raw ping is not read along with the record
    if (p.recv_raw(4) != "ping") throw std::runtime_error("no raw ping");
    p.send_raw("pong");
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    char two[2];
    auto n = co_await (*c)->read_some(std::as_writable_bytes(std::span(two)));
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(two, *n), "he");
    auto l = (*c)->take_read_buffered();
    EXPECT_EQ(std::string(as_string(l.plaintext)), "llo");
    const std::string raw(as_string(l.raw));
    EXPECT_EQ(raw.size(), second_record + 9);
    EXPECT_TRUE(raw.ends_with("RAW-BYTES"));
    // Reading TLS is over; writing goes on.
    auto r = co_await read_end(**c);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_closed(r.error()));
    EXPECT_TRUE((co_await (*c)->write(as_bytes("still-tls"))).has_value());
    // The client sends its raw ping only after this answer, when the server has already taken the
    // TLS record off the socket.
    auto ack = co_await read_n((*c)->inner(), 4);
    CO_ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(*ack, "ack!");
    EXPECT_TRUE((co_await (*c)->inner().write(as_bytes("ping"))).has_value());
    auto pong = co_await read_n((*c)->inner(), 4);
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, "pong");
  });
  EXPECT_EQ(server.join(), "");
}

// A reader that may leave TLS after any record (VLESS vision) reads one
// record at a time: raw bytes behind the last record that look like a record
// themselves (an inner TLS stream) stay unread for take_read_buffered,
// instead of being taken for the next record and lost.
TEST(TlsClientConn, OneRecordPerReadLeavesRawRecordsUnread) {
  // An inner record: sealed under keys this connection does not have.
  const std::string inner = std::string("\x17\x03\x03\x00\x08", 5) + "INNER-TL";
  // The same two records are read with the switch on and off. Only the first case has raw bytes
  // behind them; the second shows that a normal read joins both records, so the switch is what
  // makes the difference.
  struct Case {
    const char* name;
    bool one_record;
    std::string first_read;  // what one read of a large buffer gives
    bool second_record_raw;  // the "world" record is still sealed in raw
  };
  const Case cases[] = {
      {"one record per read", true, "hello", true},
      {"records drained together", false, "helloworld", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto pki = testpki::server_pki();
    Options opt;
    opt.tickets = 0;
    std::atomic<std::size_t> second_record = 0;
    Server server(pki.server, opt, [&](Peer& p) {
      p.handshake();
      p.write("hello", 0, false);
      const std::string first = p.take_output();
      p.write("world", 0, false);
      const std::string second = p.take_output();
      second_record = second.size();
      // The inner record is left out of the second case, where the reader goes on to whatever
      // looks like a record and would try to open it with the wrong keys.
      p.send_raw(tc.one_record ? first + second + inner : first + second);
      p.recv_raw(1);  // until the client is done
    });
    zv::testing::run<void>([&]() -> Task<void> {
      auto c = co_await connect(server.address(), roots_of(pki.ca));
      CO_ASSERT_TRUE(c.has_value());
      (*c)->set_one_record_per_read(tc.one_record);
      // Everything sent is in before the read.
      co_await sleep_for(100ms);
      // Far larger than the 10 bytes of both records, so only the switch can end the read after
      // "hello".
      char buf[256];
      auto n = co_await (*c)->read_some(std::as_writable_bytes(std::span(buf)));
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf, *n), tc.first_read);
      auto l = (*c)->take_read_buffered();
      EXPECT_EQ(std::string(as_string(l.plaintext)), "");
      const std::string raw(as_string(l.raw));
      if (tc.second_record_raw) {
        // The inner record is 13 bytes, a 5-byte header and the 8 bytes that header announces.
        // Both records must come back whole and in order.
        EXPECT_EQ(raw.size(), second_record + inner.size());
        EXPECT_EQ(raw.substr(raw.size() - inner.size()), inner);
      } else {
        EXPECT_EQ(raw, "");
      }
      // This raw byte releases the server from its recv_raw(1).
      EXPECT_TRUE((co_await (*c)->inner().write(as_bytes("x"))).has_value());
    });
    EXPECT_EQ(server.join(), "");
  }
}

// Updates keys first at the server's request and then at the client's. Data follows in both
// directions after each step, so a side that changed its keys at the wrong moment could not read
// the next message.
TEST(TlsClientConn, KeyUpdatesBothWays) {
  const auto pki = testpki::server_pki();
  Options opt;
  opt.tickets = 0;
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    // Ours first, asking the client to update too.
    if (SSL_key_update(p.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1)
      throw std::runtime_error("key update refused");
    // SSL_key_update only marks the update as due; this write puts it on the wire, ahead of the
    // data. The client therefore meets the request while it reads these 12 bytes, before it writes
    // its pong.
    p.write("after-update");
    if (p.read(4) != "pong") throw std::runtime_error("no pong");
    if (p.received(SSL3_MT_KEY_UPDATE) != 1) throw std::runtime_error("client did not answer the key update");
    p.write("done");
    // Then the client's own, which asks for ours.
    if (p.read(5) != "again") throw std::runtime_error("no again");
    // The count covers the whole connection: one message was the answer to the server, the second
    // comes from update_keys().
    if (p.received(SSL3_MT_KEY_UPDATE) != 2) throw std::runtime_error("client sent no key update of its own");
    p.write("ok");
    if (!p.read_close_notify()) throw std::runtime_error("no close_notify");
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    auto a = co_await read_n(**c, 12);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, "after-update");
    EXPECT_TRUE((co_await (*c)->write(as_bytes("pong"))).has_value());
    auto d = co_await read_n(**c, 4);
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, "done");
    // The argument true asks the server to change its sending keys as well, so the "ok" read below
    // has to open under the new ones.
    EXPECT_TRUE((co_await (*c)->update_keys(true)).has_value());
    EXPECT_TRUE((co_await (*c)->write(as_bytes("again"))).has_value());
    auto ok = co_await read_n(**c, 2);
    CO_ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "ok");
    EXPECT_TRUE((co_await (*c)->close_write()).has_value());
  });
  EXPECT_EQ(server.join(), "");
}

TEST(TlsClientConn, KeyUpdateAnsweredWhileWriting) {
  // The answer is sealed by the reader while a long write is under way; it
  // must reach the wire in sealing order, between the writer's records.
  const auto pki = testpki::server_pki();
  Options opt;
  opt.tickets = 0;
  // 4 MiB, at least 256 full records, to keep the write busy for long enough.
  const std::string upload = pattern(4 << 20, 3);
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    if (SSL_key_update(p.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1)
      throw std::runtime_error("key update refused");
    // Carries the pending key update out with it, so the client has to handle the request before
    // it can return these two bytes.
    p.write("ku");
    // Not reading for a while lets the client's write fill the socket
    // buffers and wait there, so the answer comes while it is pending.
    std::this_thread::sleep_for(200ms);
    // Records after the update are sealed with new keys. If the answer left out of turn, the
    // server would open a record with the wrong key and the read would fail.
    if (p.read(upload.size()) != upload) throw std::runtime_error("upload arrived changed");
    if (p.received(SSL3_MT_KEY_UPDATE) != 1) throw std::runtime_error("no key update answer");
    p.write("end");
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    Conn& conn = **c;
    // The result is shared with the writer, which runs detached and has no other way to return it.
    auto wrote = std::make_shared<std::optional<Result<void>>>();
    Event done;
    // Runs the write beside this coroutine on the connection's executor, so that reading and
    // writing are both under way. The writer borrows conn and upload by reference.
    asio::co_spawn(
        conn.get_executor(),
        [&conn, &upload, wrote, done]() mutable -> Task<void> {
          *wrote = co_await conn.write(as_bytes(upload));
          done.set();
        },
        asio::detached);
    auto ku = co_await read_n(conn, 2);
    // Wait before any check: a failed CO_ASSERT leaves this coroutine and destroys the connection,
    // which the writer may still be using.
    co_await done.wait();
    CO_ASSERT_TRUE(ku.has_value());
    EXPECT_EQ(*ku, "ku");
    EXPECT_TRUE(wrote->has_value() && (*wrote)->has_value());
    auto end = co_await read_n(conn, 3);
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, "end");
  });
  EXPECT_EQ(server.join(), "");
}

// A context that runs out during the handshake must stop it, report the context's own error and
// close the carrier.
TEST(TlsClientConn, ContextEndsHandshake) {
  const auto pki = testpki::server_pki();
  // A server that takes the hello and never answers.
  Server server(pki.server, Options{}, [&](Peer& p) {
    char buf[4096];
    // Ends when the client's side closes. If the carrier stayed open, this loop and the join()
    // below would hang.
    while (::recv(p.fd(), buf, sizeof buf, 0) > 0) {
    }
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto tcp = co_await dial_tcp(Context::background().with_timeout(5s), server.address());
    CO_ASSERT_TRUE(tcp.has_value());
    auto hello = plain_client_hello("localhost");
    CO_ASSERT_TRUE(hello.has_value());
    // Started after the dial, which has its own 5 seconds, so the 100 ms are spent on the
    // handshake alone.
    const auto ctx = Context::background().with_timeout(100ms);
    auto c =
        co_await TlsClientConn::handshake(ctx, ConnPtr(std::move(*tcp)), std::move(hello->message),
                                          std::move(hello->key), chain_check(roots_of(pki.ca), "localhost"));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(is_timeout(c.error())) << c.error().message();
    EXPECT_EQ(c.error().message(), ctx.err()->message());
  });
  // The carrier was closed, which ended the server's wait.
  EXPECT_EQ(server.join(), "");
}

// With 20000 bytes of padding the hello passes the 16384-byte limit of a record and needs at least
// two. The server knows only the second protocol offered, so the result must be its choice and not
// simply the first entry.
TEST(TlsClientConn, LargeHelloSpansRecordsAndAlpn) {
  const auto pki = testpki::server_pki();
  Options opt;
  opt.alpn = "http/1.1";
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    p.write("hi");
  });
  // Outside the coroutine: g++ 12 cannot copy string literals in a braced
  // list into its frame.
  const std::vector<std::string_view> protocols = {"h2", "http/1.1"};
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca), "localhost", protocols, 20000);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->alpn(), std::optional<std::string>("http/1.1"));
    auto hi = co_await read_n(**c, 2);
    CO_ASSERT_TRUE(hi.has_value());
    EXPECT_EQ(*hi, "hi");
  });
  EXPECT_EQ(server.join(), "");
}

// Each case breaks one condition and keeps the other: the right CA with a host the certificate
// does not name, then the right host with a CA that did not issue it. The exact text tells the two
// apart.
TEST(TlsClientConn, CertificateRefused) {
  const auto pki = testpki::server_pki();
  const auto other = testpki::server_pki(KeyType::ec_p256, "other CA");
  struct Case {
    const char* name;
    const testpki::Issued* ca;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"wrong host", &pki.ca, "example.test", "tls: failed to verify certificate: hostname mismatch"},
      {"wrong CA", &other.ca, "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool server_failed = false;
    Server server(pki.server, Options{}, [&](Peer& p) {
      // The failure is expected here, so it is caught and noted instead of leaving the script, and
      // join() can still be checked for an empty result.
      try {
        p.handshake();
      } catch (const std::exception&) {
        server_failed = true;
      }
    });
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await connect(server.address(), roots_of(*c.ca), c.host);
      CO_ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), c.error);
    });
    EXPECT_EQ(server.join(), "");
    // The carrier was closed: the server saw the client leave.
    EXPECT_TRUE(server_failed);
  }
}

// Sends one good byte, then ends or damages the stream in a different way in each case. The good
// byte must still be delivered, and the error after it must have the right text and kind and stay
// in place.
TEST(TlsClientConn, StreamFaults) {
  const auto pki = testpki::server_pki();
  struct Case {
    const char* name;
    std::function<void(Peer&)> after_handshake;
    std::string data;   // application bytes read before the fault
    std::string error;  // the error that follows them
    // Whether the error counts as end of stream. That holds even without close_notify if the
    // stream stops between records; the text then tells the two ends apart. A stop inside a record
    // does not count.
    bool eof;
  };
  const Case cases[] = {
      {"close_notify",
       [](Peer& p) {
         p.write("x");
         p.close_notify();
       },
       "x", Error::of(ErrKind::eof).message(), true},
      {"closed on a record boundary", [](Peer& p) { p.write("x"); }, "x",
       "tls: connection ended without close_notify", true},
      {"closed inside a record",
       [](Peer& p) {
         p.write("x");
         p.write("cut short", 0, false);
         // Ten bytes are the 5-byte header and the first 5 bytes of the body, so the header
         // promises more than ever comes.
         p.send_raw(p.take_output().substr(0, 10));
       },
       "x", "tls: connection ended inside a record", false},
      {"tampered record",
       [](Peer& p) {
         p.write("x");
         p.write("secret", 0, false);
         std::string rec = p.take_output();
         // Index 7 is the third byte of the body. The header, bytes 0 to 4, stays intact, so the
         // record is read in full and fails only when it is opened.
         rec[7] ^= 1;
         p.send_raw(rec);
         p.recv_raw(1);
       },
       "x", "tls: bad record mac", false},
      {"oversized record",
       [](Peer& p) {
         p.write("x");
         // 0x4101 is 16641, one more than the 16640 allowed for a sealed record. No body follows,
         // so the client must refuse on the header alone.
         p.send_raw(std::string("\x17\x03\x03\x41\x01", 5));  // 2^14 + 257
         // Keeps the connection open until the client leaves; otherwise the client could see the
         // end of the stream instead of the bad length.
         p.recv_raw(1);
       },
       "x", "tls: record overflow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt;
    opt.tickets = 0;
    Server server(pki.server, opt, [&](Peer& p) {
      p.handshake();
      c.after_handshake(p);
    });
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await connect(server.address(), roots_of(pki.ca));
      CO_ASSERT_TRUE(conn.has_value());
      // Takes just the good byte, so the fault is left for the next read.
      auto d = co_await read_n(**conn, c.data.size());
      CO_ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, c.data);
      auto end = co_await read_end(**conn);
      CO_ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().message(), c.error);
      EXPECT_EQ(is_eof(end.error()), c.eof);
      // The failure stays: a second read gives it again.
      auto again = co_await read_end(**conn);
      CO_ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), c.error);
    });
    (void)server.join();
  }
}

// A read that times out must leave the connection usable: after the deadline is lifted, the same
// connection still writes and reads.
TEST(TlsClientConn, ReadDeadlineIsNotFatal) {
  const auto pki = testpki::server_pki();
  Options opt;
  opt.tickets = 0;
  Server server(pki.server, opt, [&](Peer& p) {
    p.handshake();
    // The server stays silent until it gets this byte, so the first read cannot find data and has
    // to run into its deadline.
    if (p.read(1) != "g") throw std::runtime_error("no go");
    p.write("late");
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server.address(), roots_of(pki.ca));
    CO_ASSERT_TRUE(c.has_value());
    (*c)->set_read_deadline(Clock::now() + 50ms);
    auto r = co_await read_end(**c);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
    (*c)->set_read_deadline(TimePoint::max());
    // Sent only after the timeout was seen; it makes the server send the data that the next read
    // waits for.
    EXPECT_TRUE((co_await (*c)->write(as_bytes("g"))).has_value());
    auto late = co_await read_n(**c, 4);
    CO_ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, "late");
  });
  EXPECT_EQ(server.join(), "");
}

}  // namespace
}  // namespace zv::tls13
