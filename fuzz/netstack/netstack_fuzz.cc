// Feeds arbitrary packets to one long-lived stack whose handlers accept every
// connection (reading, answering and closing some of them) and answer every
// datagram. Input: records of [flags:1][length:2][packet]; flag bit 0 asks
// for the IPv4/TCP/UDP checksums to be made right first, so the fuzzer gets
// past them. Any crash, hang or sanitizer report is a finding.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "lib/netstack/netstack.h"

namespace {

using namespace zv;

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}
std::uint32_t add(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  return sum;
}

// Makes the checksums of an IPv4 packet carrying TCP or UDP right, as far as
// its own header lengths allow.
void fix_checksums(std::vector<std::uint8_t>& b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return;
  std::size_t hl = std::size_t(b[0] & 0x0f) * 4;
  if (hl < 20 || hl > b.size()) return;
  std::size_t total = std::size_t(b[2] << 8 | b[3]);
  if (total < hl || total > b.size()) {
    total = b.size();
    b[2] = std::uint8_t(total >> 8);
    b[3] = std::uint8_t(total);
  }
  b[10] = b[11] = 0;
  const std::uint16_t hc = fold(add(b.data(), hl));
  b[10] = std::uint8_t(hc >> 8);
  b[11] = std::uint8_t(hc);
  const std::uint8_t proto = b[9];
  const std::size_t l4 = total - hl;
  std::size_t at = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  if (at == 0 || l4 < at + 2) return;
  std::uint8_t* t = b.data() + hl;
  t[at] = t[at + 1] = 0;
  std::uint32_t s = add(b.data() + 12, 8);
  s += proto;
  s += std::uint32_t(l4);
  const std::uint16_t c = fold(add(t, l4, s));
  t[at] = std::uint8_t(c >> 8);
  t[at + 1] = std::uint8_t(c);
}

struct World {
  asio::io_context ctx;
  std::shared_ptr<netstack::Netstack> stack;
  std::deque<std::unique_ptr<netstack::TcpFlow>> flows;
  std::size_t sent = 0;

  World() {
    stack = netstack::Netstack::create(ctx.get_executor(), {}, [this](ConstBytes b) { sent += b.size(); }).value();
    stack->set_tcp_handler([this](std::unique_ptr<netstack::TcpFlow> f) {
      auto* raw = f.get();
      flows.push_back(std::move(f));
      asio::co_spawn(ctx, serve(raw), asio::detached);
      if (flows.size() > 32) {
        flows.front()->abort();
        flows.pop_front();
      }
    });
    stack->set_udp_handler([this](netstack::Datagram d) {
      (void)stack->send_udp(d.destination, d.source, as_bytes(d.payload));
    });
  }
  // Echoes what arrives; half-closes at the end of the program's stream. The
  // flow may be aborted meanwhile, which ends the reads with an error.
  Task<void> serve(netstack::TcpFlow* f) {
    std::byte buf[2048];
    for (;;) {
      bool alive = false;
      for (auto& x : flows) alive |= x.get() == f;
      if (!alive) co_return;
      auto n = co_await f->read_some(buf);
      alive = false;
      for (auto& x : flows) alive |= x.get() == f;
      if (!alive) co_return;
      if (!n) break;
      if (!co_await f->write(ConstBytes(buf, *n))) co_return;
    }
    (void)co_await f->close_write();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  while (size >= 3) {
    const std::uint8_t flags = data[0];
    std::size_t len = std::size_t(data[1] << 8 | data[2]);
    data += 3;
    size -= 3;
    len = std::min(len, size);
    std::vector<std::uint8_t> pkt(data, data + len);
    data += len;
    size -= len;
    if (flags & 1) fix_checksums(pkt);
    w.stack->input(ConstBytes(reinterpret_cast<const std::byte*>(pkt.data()), pkt.size()));
    w.ctx.restart();
    w.ctx.poll();
  }
  return 0;
}
