/*
 * Plays the part of a program whose IP traffic is fed into the stack, and checks what comes back.
 * Harness puts packets in through input(), runs the io_context, and collects the parsed replies,
 * accepted flows and datagrams; Client keeps one connection's sequence numbers in step with those
 * replies. Work queued on the context runs only while a test polls or awaits, so a test can look
 * at the state between two packets. Replies pile up until take() empties the list, which is why
 * tests call it before the packets they want to judge.
 */
#include "lib/netstack/netstack.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "packets.h"

namespace zv::netstack {
namespace {

namespace pk = testpk;

// A stack on a private io_context that the test drives by hand: input()
// and poll() run everything due, then the packets the stack sent are read.
struct Harness {
  // Declared first so that it is destroyed last: the stack and the flows below run on its
  // executor.
  asio::io_context ctx;
  std::shared_ptr<Netstack> stack;
  std::vector<pk::Parsed> out;
  std::vector<std::unique_ptr<TcpFlow>> flows;
  std::vector<Datagram> datagrams;

  // The callbacks capture this, so the harness has to stay at the address where it was built. With
  // handlers false the stack is left without any TCP or UDP handler.
  explicit Harness(bool handlers = true, Options opt = {}) {
    auto s = Netstack::create(ctx.get_executor(), opt, [this](ConstBytes b) {
      out.push_back(pk::parse(b.data(), b.size()));
    });
    EXPECT_TRUE(s.has_value()) << s.error().message();
    stack = *s;
    if (handlers) {
      stack->set_tcp_handler([this](std::unique_ptr<TcpFlow> f) { flows.push_back(std::move(f)); });
      stack->set_udp_handler([this](Datagram d) { datagrams.push_back(std::move(d)); });
    }
  }
  ~Harness() {
    // The flows go before the stack that serves them, and the stack goes before the context.
    flows.clear();
    stack->close();
    ctx.poll();
    stack.reset();
    ctx.poll();
  }
  void feed(const pk::Packet& p) {
    // Polling right after the input means that handlers due from this packet have run, and the
    // replies are in out, when feed() returns.
    stack->input(ConstBytes(p.data(), p.size()));
    poll();
  }
  // Runs what is due (the context stops when it runs out of work, so it is
  // restarted first).
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  // The exchange leaves out empty, so each call returns just the packets sent since the one
  // before.
  std::vector<pk::Parsed> take() { return std::exchange(out, {}); }
  // Runs a flow operation to completion.
  template <class T>
  T await(Task<T> t) {
    std::optional<T> r;
    // A failed operation comes back as a value inside T; an exception is rethrown here and travels
    // through run_one_for() into the test.
    asio::co_spawn(stack->get_executor(), std::move(t), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      r.emplace(std::move(v));
    });
    ctx.restart();
    // Waits in real time, because deadlines need the clock to move. Each pass runs one handler or
    // gives up after 10 ms, so 200 passes wait at most about 2 seconds.
    for (int i = 0; i < 200 && !r; ++i) ctx.run_one_for(10ms);
    EXPECT_TRUE(r.has_value()) << "operation did not finish";
    if (!r) throw std::runtime_error("operation did not finish");
    return std::move(*r);
  }
};

// The program's side of one connection, driven packet by packet.
struct Client {
  Harness& h;
  std::string src, dst;
  std::uint16_t sport, dport;
  // seq is the next number the program will send and ack the next one it expects from the stack.
  // Starting at 1000 makes the stack's first acknowledgement 1001.
  std::uint32_t seq = 1000, ack = 0;
  // Shift to apply to the window field of the stack's segments after the handshake to get bytes.
  std::uint8_t peer_wscale = 0;

  pk::Seg seg(std::uint8_t flags, std::string payload = {}) const {
    // Building a segment does not move seq; the callers do that after feeding it. The window is
    // always 65535, which after syn() announced a scale of 7 means 65535 * 128 = 8,388,480 bytes,
    // so the program's window does not hold back the writes in these tests.
    return pk::Seg{src, dst, sport, dport, seq, ack, flags, 65535, {}, std::move(payload)};
  }
  // SYN with MSS 1360 and window scale 7; returns the stack's answer.
  pk::Parsed syn() {
    auto s = seg(pk::SYN);
    s.ack = 0;
    s.options = {2, 4, 0x05, 0x50, 3, 3, 7};
    h.feed(pk::tcp(s));
    auto got = h.take();
    EXPECT_EQ(got.size(), 1u);
    // Without an answer the numbers stay untouched and the caller gets a default Parsed, whose
    // flags are 0.
    if (got.empty()) return {};
    // A SYN takes one sequence number in each direction, so both counters step past it.
    seq += 1;
    ack = got[0].seq + 1;
    // wscale() gives -1 when the option is missing, which means an unscaled window, hence a shift
    // of 0.
    peer_wscale = got[0].wscale() < 0 ? 0 : std::uint8_t(got[0].wscale());
    return got[0];
  }
  void connect() {
    syn();
    // This ACK completes the handshake, and the stack then passes the flow to the TCP handler.
    h.feed(pk::tcp(seg(pk::ACK)));
  }
  void send(const std::string& data, std::uint8_t extra = pk::PSH) {
    // The data goes out as one segment however long it is, so callers keep it within a packet. seq
    // moves only afterwards, since the segment must carry the number of its first byte.
    h.feed(pk::tcp(seg(pk::ACK | extra, data)));
    seq += std::uint32_t(data.size());
  }
  void fin() {
    h.feed(pk::tcp(seg(pk::ACK | pk::FIN)));
    // A FIN takes up one sequence number, just like a byte of data.
    seq += 1;
  }
  // Everything the stack sent to this client since the last call, in order.
  std::string received(std::vector<pk::Parsed>& got, bool* fin_seen = nullptr) {
    std::string data;
    for (auto& p : got) {
      // The list may hold packets for other clients of the same harness, as in the shared budget
      // test.
      if (p.dst != src || p.dport != sport) continue;
      // Only a segment starting exactly at ack is taken. A retransmitted one is not appended
      // twice, and one beyond a gap is ignored. This moves the local ack only: the stack learns of
      // it when the caller feeds the next segment.
      if (p.seq == ack && !p.payload.empty()) {
        data += p.payload;
        ack += std::uint32_t(p.payload.size());
      }
      if (p.flags & pk::FIN) {
        if (fin_seen) *fin_seen = true;
        ack += 1;
      }
    }
    return data;
  }
};

std::string read_some(Harness& h, TcpFlow& f, std::size_t max = 65536) {
  std::string buf(max, '\0');
  // One read returns whatever is available up to max, so a caller expecting more has to loop. End
  // of stream and errors come back as text in angle brackets, so test data should not begin with
  // "<".
  auto r = h.await(f.read_some(Bytes(reinterpret_cast<std::byte*>(buf.data()), buf.size())));
  if (!r) return is_eof(r.error()) ? "<eof>" : "<" + r.error().message() + ">";
  buf.resize(*r);
  return buf;
}

TEST(Netstack, SynToAnyDestinationIsAnsweredFromThatDestination) {
  struct Case {
    std::string src, dst;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"10.111.222.1", "192.0.2.10", 80},
      {"10.111.222.1", "203.0.113.255", 443},  // ends in .255: not a broadcast here
      {"10.0.0.2", "8.8.4.4", 853},
      {"fd00::2", "2001:db8::1", 443},
  };
  Harness h;
  std::uint16_t sport = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    // A new source port per case keeps its connection apart from the earlier ones.
    Client cl{h, c.src, c.dst, sport++, c.port};
    auto sa = cl.syn();
    EXPECT_EQ(sa.flags, pk::SYN | pk::ACK);
    EXPECT_EQ(sa.src, c.dst);
    EXPECT_EQ(sa.dst, c.src);
    EXPECT_EQ(sa.sport, c.port);
    EXPECT_EQ(sa.dport, cl.sport);
    EXPECT_EQ(sa.ack, 1001u);
    EXPECT_TRUE(sa.checksums_ok);
    // A window of at least 1 MiB needs scaling.
    EXPECT_GE(sa.wscale(), 5);
    // A shift of 5 is the smallest that can express 1 MiB: 65535 << 4 is 1,048,560, 16 bytes
    // short, while 65535 << 5 is 2,097,120.
    EXPECT_GE(std::uint64_t(sa.window) << sa.wscale(), 65535u);
    EXPECT_TRUE(h.flows.empty()) << "handed over before the handshake completed";
    h.feed(pk::tcp(cl.seg(pk::ACK)));
    ASSERT_EQ(h.flows.size(), 1u);
    auto& f = *h.flows.back();
    EXPECT_EQ(f.source().address.to_string(), c.src);
    EXPECT_EQ(f.source().port, cl.sport);
    EXPECT_EQ(f.destination().address.to_string(), c.dst);
    EXPECT_EQ(f.destination().port, c.port);
    // Dropping the flow may make the stack send closing packets; they are run and thrown away here
    // so that the next case starts with empty lists.
    h.flows.clear();
    h.poll();
    h.take();
  }
}

TEST(Netstack, DataBothWaysAndHalfClose) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40001, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  auto& f = *h.flows[0];

  // No read is waiting yet, so the stack has to hold the data until the application asks for it.
  cl.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_some(h, f), "GET / HTTP/1.0\r\n\r\n");
  h.take();

  // The program closes its side: the application reads the data before the
  // end of stream, then the end of stream.
  cl.send("tail");
  cl.fin();
  EXPECT_EQ(read_some(h, f), "tail");
  EXPECT_EQ(read_some(h, f), "<eof>");
  auto acks = h.take();

  // The other direction still works after the program's FIN.
  ASSERT_TRUE(h.await(f.write(as_bytes("HTTP/1.0 200 OK\r\n\r\nbody"))));
  auto got = h.take();
  EXPECT_EQ(cl.received(got), "HTTP/1.0 200 OK\r\n\r\nbody");
  for (auto& p : got) EXPECT_TRUE(p.checksums_ok);
  // Acknowledges the response, so that the FIN is the only thing left for the stack to send.
  cl.h.feed(pk::tcp(cl.seg(pk::ACK)));

  ASSERT_TRUE(h.await(f.close_write()));
  got = h.take();
  bool fin = false;
  cl.received(got, &fin);
  EXPECT_TRUE(fin) << "close_write sends a FIN";
  // Writing after close_write() is reported as a failed result, not as an exception.
  EXPECT_FALSE(h.await(f.write(as_bytes("more"))));
}

TEST(Netstack, OurFinFirstThenTheProgramsEndsCleanly) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40005, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  auto& f = *h.flows[0];
  ASSERT_TRUE(h.await(f.write(as_bytes("bye"))));
  ASSERT_TRUE(h.await(f.close_write()));
  auto got = h.take();
  bool fin = false;
  EXPECT_EQ(cl.received(got, &fin), "bye");
  EXPECT_TRUE(fin);
  // Covers both the three data bytes and the FIN, as received() moved ack by 4.
  h.feed(pk::tcp(cl.seg(pk::ACK)));
  cl.send("last words");
  cl.fin();
  EXPECT_EQ(read_some(h, f), "last words");
  EXPECT_EQ(read_some(h, f), "<eof>");
  got = h.take();
  ASSERT_FALSE(got.empty());
  // By now seq is 1001 + 10 data bytes + 1 for the FIN = 1012.
  EXPECT_EQ(got.back().ack, cl.seq) << "the program's FIN is acknowledged";
  // Closing the flow now (the connection is in TIME_WAIT, owned by lwIP)
  // sends nothing more, least of all a reset.
  h.flows.clear();
  h.poll();
  for (auto& p : h.take()) EXPECT_FALSE(p.flags & pk::RST);
}

TEST(Netstack, EofIsReportedAsEof) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40002, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  cl.fin();
  std::byte b[16];
  // End of stream is an error value that is_eof() recognises, not a successful read of 0 bytes.
  auto r = h.await(h.flows[0]->read_some(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_eof(r.error())) << r.error().message();
}

TEST(Netstack, WindowOpensOnlyAsTheApplicationReads) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40003, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  h.take();
  const std::string chunk(1360, 'x');
  for (int i = 0; i < 40; ++i) cl.send(chunk, 0);
  auto acks = h.take();
  ASSERT_FALSE(acks.empty());
  // The window field counts in units of 1 << peer_wscale, so it has to be shifted before it can be
  // compared with byte counts.
  const auto unread_win = std::uint64_t(acks.back().window) << cl.peer_wscale;
  EXPECT_EQ(acks.back().ack, cl.seq) << "all data acknowledged";
  // 54,400 bytes sit unread: the window shrank by about that much.
  EXPECT_LE(unread_win, std::uint64_t(1024 * 1024 - 40 * 1360 + 64));

  std::size_t total = 0;
  while (total < 40 * chunk.size()) {
    auto s = read_some(h, *h.flows[0]);
    // An error or an early end of stream would otherwise keep this loop going without progress.
    ASSERT_FALSE(s.starts_with("<")) << s;
    total += s.size();
  }
  EXPECT_EQ(total, 40 * chunk.size());
  auto updates = h.take();
  ASSERT_FALSE(updates.empty()) << "reading sends a window update";
  EXPECT_GT(std::uint64_t(updates.back().window) << cl.peer_wscale, unread_win);
}

TEST(Netstack, WritesWaitForRoomInTheSendBuffer) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40004, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  h.take();
  // More than the 1 MiB send buffer: the write cannot finish before the
  // program acknowledges some of it.
  std::string big(1536 * 1024, '\0');
  // The pattern repeats every 26 bytes but shifts by one letter every 1000, so neighbouring
  // 1360-byte segments differ and a swap shows up in the final comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7 + i / 1000) % 26);
  bool done = false;
  Result<void> wr;
  // The coroutine gets a view of big and the callback refers to done and wr, so all three must
  // live until the write completes.
  asio::co_spawn(h.stack->get_executor(), h.flows[0]->write(as_bytes(big)), [&](std::exception_ptr, Result<void> r) {
    wr = std::move(r);
    done = true;
  });
  h.poll();
  EXPECT_FALSE(done) << "the write finished without acknowledgements";
  std::string got;
  // Each round collects what was sent and acknowledges it, which frees send buffer space and lets
  // the write go on. The round limit keeps a stalled transfer from hanging the test.
  for (int round = 0; round < 5000 && got.size() < big.size(); ++round) {
    auto pkts = h.take();
    got += cl.received(pkts);
    h.feed(pk::tcp(cl.seg(pk::ACK)));
    if (pkts.empty()) h.ctx.run_one_for(5ms);  // retransmission timers
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(wr) << wr.error().message();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "bytes arrived changed or out of order";
}

// The send budget is shared: with four flows each keeps at most its share
// unacknowledged, while a flow alone may go past that share.
TEST(Netstack, FlowsShareTheSendBudget) {
  Options opt;
  // Four flows get 64 / 4 = 16 KiB each, which is above the 8 KiB minimum, so the minimum does not
  // hide the sharing.
  opt.send_budget = 64 * 1024;
  opt.min_flow_send = 8 * 1024;
  struct Case {
    std::size_t flows;
    std::size_t most;   // unacknowledged bytes a flow may have
    bool goes_past;     // whether one is seen beyond a quarter of the budget
  } cases[] = {{4, 16 * 1024, false}, {1, 64 * 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flows);
    Harness h(true, opt);
    std::vector<Client> clients;
    for (std::size_t i = 0; i < c.flows; ++i)
      clients.push_back(Client{h, "10.111.222.1", "192.0.2.20", std::uint16_t(41000 + i), 80});
    for (auto& cl : clients) cl.connect();
    ASSERT_EQ(h.flows.size(), c.flows);
    h.take();
    const std::string big(256 * 1024, 'x');
    int done = 0;
    for (auto& f : h.flows)
      asio::co_spawn(h.stack->get_executor(), f->write(as_bytes(big)), [&](std::exception_ptr, Result<void> r) {
        EXPECT_TRUE(r);
        ++done;
      });
    h.poll();
    // For each client, acked is the last number acknowledged to the stack and sent_end the end of
    // the furthest segment seen; their difference is what the flow has unacknowledged.
    std::vector<std::uint32_t> acked, sent_end;
    std::vector<std::size_t> got(c.flows, 0);
    for (auto& cl : clients) {
      acked.push_back(cl.ack);
      sent_end.push_back(cl.ack);
    }
    std::size_t most = 0;
    // Checked along with done, because a write can finish while its last bytes still sit in the
    // send buffer.
    auto all_in = [&] { return std::all_of(got.begin(), got.end(), [&](std::size_t n) { return n == big.size(); }); };
    for (int round = 0; round < 20000 && (done < int(c.flows) || !all_in()); ++round) {
      auto pkts = h.take();
      for (std::size_t i = 0; i < c.flows; ++i) {
        for (auto& p : pkts)
          if (p.dport == clients[i].sport && !p.payload.empty())
            sent_end[i] = std::max(sent_end[i], std::uint32_t(p.seq + p.payload.size()));
        // Measured before the ACK below goes out, as that would lower the figure. Packets the ACK
        // sets off collect in the harness and are counted in the next round.
        most = std::max<std::size_t>(most, sent_end[i] - acked[i]);
        got[i] += clients[i].received(pkts).size();
        h.feed(pk::tcp(clients[i].seg(pk::ACK)));
        acked[i] = clients[i].ack;
      }
      if (pkts.empty()) h.ctx.run_one_for(5ms);
    }
    ASSERT_EQ(done, int(c.flows));
    for (auto n : got) EXPECT_EQ(n, big.size());
    EXPECT_LE(most, c.most);
    // The upper limit alone would also pass if a lone flow were held to a quarter, so this checks
    // that it really goes beyond 16 KiB.
    EXPECT_EQ(most > 16 * 1024, c.goes_past) << most;
  }
}

TEST(Netstack, UdpDatagramsReachTheHandlerAndRepliesSwapAddresses) {
  struct Case {
    std::string src, dst;
    std::uint16_t dport;
  };
  const Case cases[] = {
      {"10.111.222.1", "10.111.222.53", 53},
      {"10.111.222.1", "1.1.1.1", 53},
      {"fd00::2", "2001:db8::53", 53},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    h.datagrams.clear();
    h.feed(pk::udp(c.src, 5353, c.dst, c.dport, "query"));
    ASSERT_EQ(h.datagrams.size(), 1u);
    const auto& d = h.datagrams[0];
    EXPECT_EQ(d.payload, "query");
    EXPECT_EQ(d.source.address.to_string(), c.src);
    EXPECT_EQ(d.source.port, 5353);
    EXPECT_EQ(d.destination.address.to_string(), c.dst);
    EXPECT_EQ(d.destination.port, c.dport);
    EXPECT_TRUE(h.take().empty()) << "nothing is sent back by itself";

    // The datagram's destination becomes the sender of the reply. There is no poll before take(),
    // so the packet must be out by the time send_udp() returns.
    ASSERT_TRUE(h.stack->send_udp(d.destination, d.source, as_bytes("answer")));
    auto got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].proto, 17);
    EXPECT_EQ(got[0].src, c.dst);
    EXPECT_EQ(got[0].sport, c.dport);
    EXPECT_EQ(got[0].dst, c.src);
    EXPECT_EQ(got[0].dport, 5353);
    EXPECT_EQ(got[0].payload, "answer");
    EXPECT_TRUE(got[0].checksums_ok);
  }
}

TEST(Netstack, FragmentedDatagramsAreReassembled) {
  struct Case {
    std::string src, dst;
  };
  const Case cases[] = {{"10.111.222.1", "192.0.2.53"}, {"fd00::2", "2001:db8::53"}};
  Harness h;
  std::string big(3000, '\0');
  // The pattern repeats every 23 bytes and 1200 is not a multiple of 23, so a piece put at the
  // wrong offset changes the payload.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('A' + i % 23);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    h.datagrams.clear();
    auto frags = pk::fragment(pk::udp(c.src, 5353, c.dst, 53, big), 1200);
    // 3000 bytes plus the 8-byte UDP header make 3008, cut into 1200, 1200 and 608.
    ASSERT_EQ(frags.size(), 3u);
    // Out of order: the last piece first.
    h.feed(frags[2]);
    h.feed(frags[0]);
    EXPECT_TRUE(h.datagrams.empty());
    h.feed(frags[1]);
    ASSERT_EQ(h.datagrams.size(), 1u);
    EXPECT_EQ(h.datagrams[0].payload, big);
  }
}

pk::Packet corrupt(pk::Packet p, std::size_t at) {
  // Flipping a single bit always changes the Internet checksum. The packet is taken by value, so
  // the caller's good copy stays intact for later use.
  p[at] ^= std::byte{0x01};
  return p;
}

TEST(Netstack, DamagedAndForeignPacketsAreDropped) {
  const pk::Seg syn{"10.111.222.1", "192.0.2.10", 40010, 80, 1000, 0, pk::SYN, 65535, {}, {}};
  const auto good_syn = pk::tcp(syn);
  const auto good_udp = pk::udp("10.111.222.1", 5353, "192.0.2.53", 53, "query");
  struct Case {
    std::string name;
    pk::Packet packet;
  };
  pk::Packet version5 = good_syn;
  version5[0] = std::byte{0x55};
  // Offsets count from the 20-byte IPv4 header: 20 + 16 is the TCP checksum, 20 + 6 the UDP
  // checksum, 40 and 28 the first payload byte after the TCP and UDP headers, and 10 the IP
  // header's own checksum. The truncated packet keeps 30 bytes while its length field still says
  // 40.
  const Case cases[] = {
      {"tcp checksum", corrupt(good_syn, 20 + 16)},
      {"tcp payload byte", corrupt(pk::tcp({syn.src, syn.dst, 40011, 80, 5, 0, pk::SYN, 65535, {}, "x"}), 40)},
      {"ip header checksum", corrupt(good_syn, 10)},
      {"udp checksum", corrupt(good_udp, 20 + 6)},
      {"udp payload", corrupt(good_udp, 28)},
      {"version 5", version5},
      {"truncated", pk::Packet(good_syn.begin(), good_syn.begin() + 30)},
      {"icmp echo", pk::ping("10.111.222.1", "192.0.2.10")},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.feed(c.packet);
    // Dropped means silent as well: no reset and no echo reply.
    EXPECT_TRUE(h.take().empty());
    EXPECT_TRUE(h.datagrams.empty());
    EXPECT_TRUE(h.flows.empty());
  }
  // The same packets undamaged are served.
  h.feed(good_syn);
  EXPECT_EQ(h.take().size(), 1u);
  h.feed(good_udp);
  EXPECT_EQ(h.datagrams.size(), 1u);
}

TEST(Netstack, PendingAttemptsAreLimitedOverAllPorts) {
  Options opt;
  opt.max_pending = 3;
  Harness h(true, opt);
  // Three handshakes in progress, on two ports.
  Client a{h, "10.111.222.1", "192.0.2.10", 42001, 80};
  Client b{h, "10.111.222.1", "192.0.2.11", 42002, 80};
  Client c{h, "10.111.222.1", "192.0.2.12", 42003, 443};
  for (Client* cl : {&a, &b, &c}) EXPECT_EQ(cl->syn().flags, pk::SYN | pk::ACK);
  // A fourth is dropped without an answer (the program will retry).
  Client d{h, "10.111.222.1", "192.0.2.13", 42004, 8080};
  // Built by hand because syn() expects exactly one answer. The same segment is fed again later,
  // as a retry would be.
  auto s = d.seg(pk::SYN);
  h.feed(pk::tcp(s));
  EXPECT_TRUE(h.take().empty());
  // Once one is handed over, there is room again.
  h.feed(pk::tcp(a.seg(pk::ACK)));
  EXPECT_EQ(h.flows.size(), 1u);
  h.take();
  h.feed(pk::tcp(s));
  auto got = h.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, pk::SYN | pk::ACK);
  EXPECT_EQ(got[0].src, "192.0.2.13");
}

TEST(Netstack, WithoutHandlerAttemptsAreRefused) {
  Harness h(false);
  Client cl{h, "10.111.222.1", "192.0.2.10", 40020, 80};
  auto s = cl.seg(pk::SYN);
  h.feed(pk::tcp(s));
  auto got = h.take();
  ASSERT_EQ(got.size(), 1u);
  // Only the reset bit is tested, since the answer may carry other flags too.
  EXPECT_TRUE(got[0].flags & pk::RST);
}

TEST(Netstack, ResetByTheProgramFailsPendingRead) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40030, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  std::byte b[16];
  std::optional<Result<std::size_t>> r;
  asio::co_spawn(h.stack->get_executor(), h.flows[0]->read_some(b),
                 [&](std::exception_ptr, Result<std::size_t> v) { r.emplace(std::move(v)); });
  h.poll();
  // The read must still be waiting here, or the reset below would not be what ends it.
  EXPECT_FALSE(r.has_value());
  // The reset carries the sequence number the stack expects next, so it counts as belonging to the
  // connection.
  h.feed(pk::tcp(cl.seg(pk::RST)));
  h.poll();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().message().find("reset"), std::string::npos) << r->error().message();
}

TEST(Netstack, ReadDeadlinePasses) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40040, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  // Set before the read starts; await() then waits in real time until the 20 ms have passed.
  h.flows[0]->set_read_deadline(Clock::now() + 20ms);
  std::byte b[16];
  auto r = h.await(h.flows[0]->read_some(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error()));
}

TEST(Netstack, ClosingTheStackEndsFlows) {
  Harness h;
  Client cl{h, "10.111.222.1", "192.0.2.10", 40050, 80};
  cl.connect();
  ASSERT_EQ(h.flows.size(), 1u);
  // The harness destructor closes this stack a second time, so close() has to accept being
  // repeated.
  h.stack->close();
  h.poll();
  std::byte b[16];
  auto r = h.await(h.flows[0]->read_some(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_closed(r.error())) << r.error().message();
  // Only one stack runs at a time; once the first is closed another starts.
  auto second = Netstack::create(h.ctx.get_executor(), Options{}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  (*second)->close();
  // The harness knows only its own stack, so the second one is closed and run down here.
  h.poll();
}

TEST(Netstack, OneStackAtATime) {
  Harness h;
  auto second = Netstack::create(h.ctx.get_executor(), Options{}, nullptr);
  // The harness still holds the first stack open; the refusal arrives as an error result, not an
  // exception.
  EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace zv::netstack
