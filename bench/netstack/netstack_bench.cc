// Throughput of one TCP flow through the netstack, both directions, with the
// program's side played by hand-built packets in this process (so the CPU
// figure covers building and checking those too): program to application
// (segments in, reads out, window given back as read) and application to
// program (writes in, segments out, acknowledged as they come).
//   netstack_bench [megabytes per direction, default 256]
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <boost/asio/io_context.hpp>

#include "lib/netstack/netstack.h"
#include "packets.h"

namespace {

using namespace zv;
namespace pk = netstack::testpk;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Bench {
  asio::io_context ctx;
  std::shared_ptr<netstack::Netstack> stack;
  std::unique_ptr<netstack::TcpFlow> flow;
  std::vector<pk::Parsed> out;
  std::uint32_t seq = 1, ack = 0;  // the program's
  std::uint32_t peer_acked = 0;    // highest ack the stack sent
  int wscale = 0;
  std::uint64_t peer_window = 0;

  pk::Seg seg(std::uint8_t flags, std::string payload = {}) {
    return {"10.111.222.1", "192.0.2.10", 40000, 80, seq, ack, flags, 65535, {}, std::move(payload)};
  }
  void feed(const pk::Packet& p) {
    stack->input(ConstBytes(p.data(), p.size()));
    ctx.restart();
    ctx.poll();
  }
  void note(const pk::Parsed& p) {
    peer_acked = p.ack;
    peer_window = std::uint64_t(p.window) << wscale;
  }

  bool connect() {
    stack = netstack::Netstack::create(ctx.get_executor(), {}, [this](ConstBytes b) {
              out.push_back(pk::parse(b.data(), b.size()));
            }).value();
    stack->set_tcp_handler([this](std::unique_ptr<netstack::TcpFlow> f) { flow = std::move(f); });
    auto s = seg(pk::SYN);
    s.options = {2, 4, 0x05, 0x50, 3, 3, 7};
    feed(pk::tcp(s));
    if (out.empty()) return false;
    ack = out.back().seq + 1;
    wscale = out.back().wscale();
    note(out.back());
    seq += 1;
    out.clear();
    feed(pk::tcp(seg(pk::ACK)));
    return flow != nullptr;
  }

  // Program to application: as many segments as the window allows, then
  // the application reads what is there.
  void upload(std::size_t total) {
    const std::string payload(1360, 'u');
    std::vector<std::byte> buf(65536);
    std::size_t read = 0, sent = 0;
    bool reading = false;
    std::function<void()> start_read = [&] {
      reading = true;
      asio::co_spawn(stack->get_executor(), flow->read_some(buf), [&](std::exception_ptr, Result<std::size_t> r) {
        reading = false;
        if (r) read += *r;
      });
    };
    while (read < total) {
      while (sent < total && std::uint32_t(seq - peer_acked) + payload.size() <= peer_window) {
        feed(pk::tcp(seg(pk::ACK, payload)));
        seq += std::uint32_t(payload.size());
        sent += payload.size();
        for (auto& p : out) note(p);
        out.clear();
      }
      if (!reading) start_read();
      ctx.restart();
      ctx.poll();
      for (auto& p : out) note(p);
      out.clear();
    }
  }

  // Application to program: one long write, every segment acknowledged at
  // once.
  void download(std::size_t total) {
    std::vector<std::byte> chunk(65536, std::byte{'d'});
    std::size_t received = 0;
    bool writing = false;
    std::size_t written = 0;
    while (received < total) {
      if (!writing && written < total) {
        writing = true;
        asio::co_spawn(stack->get_executor(), flow->write(ConstBytes(chunk)),
                       [&](std::exception_ptr, Result<void>) {
                         writing = false;
                         written += chunk.size();
                       });
      }
      ctx.restart();
      ctx.poll();
      bool any = false;
      for (auto& p : out) {
        if (!p.payload.empty() && p.seq == ack) {
          ack += std::uint32_t(p.payload.size());
          received += p.payload.size();
          any = true;
        }
      }
      out.clear();
      if (any) feed(pk::tcp(seg(pk::ACK)));
    }
  }
};

void report(const char* name, std::size_t bytes, double wall, double cpu) {
  std::printf("%-28s %8.1f MB/s  %6.2f CPU s/GB\n", name, bytes / wall / 1e6, cpu / (bytes / 1e9));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t total = mb * 1000 * 1000;
  Bench b;
  if (!b.connect()) {
    std::fprintf(stderr, "netstack_bench: no connection\n");
    return 1;
  }
  double w = wall_seconds(), c = cpu_seconds();
  b.upload(total);
  report("program -> application", total, wall_seconds() - w, cpu_seconds() - c);
  w = wall_seconds();
  c = cpu_seconds();
  b.download(total);
  report("application -> program", total, wall_seconds() - w, cpu_seconds() - c);
  b.flow.reset();
  b.stack->close();
  b.ctx.restart();
  b.ctx.poll();
  return 0;
}
