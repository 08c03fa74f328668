/*
 * Turns raw IP packets into TCP flows and UDP datagrams with lwIP, and sends lwIP's answers back
 * out as packets. A packet passed in is checked, gets a listener or UDP socket for its port if one
 * is lacking, and runs through lwIP, whose callbacks reach the application's handlers within that
 * same call. Flow coroutines and callbacks meet in a shared FlowState: callbacks change it and
 * cancel a timer to wake the waiting reader or writer. Nothing here is locked, so packets,
 * handlers and flow operations belong on the stack's strand; only closing and aborting dispatch
 * themselves there.
 */
#include "lib/netstack/netstack.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace zv::netstack {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIp6Fragment = 44;
// Bits of the flags byte, at offset 13 of the TCP header.
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;
// lwIP's timers run when due; an idle stack is looked at four times a second
// (timers lwIP adds while handling a packet are due no sooner than that).
constexpr auto kLongestTimerSleep = 250ms;

// lwIP keeps its connection lists and timers in process-wide globals, so two stacks would share
// them. create() claims this flag and shutdown() gives it back as its last step.
std::atomic<bool> g_stack_exists{false};

ip_addr_t to_lwip(const asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // Also sets the address type tag, which later decides which member of the union is read. The
    // bytes are in network order on both sides, so they are copied without swapping.
    ip_addr_set_zero_ip4(&out);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    ip_addr_set_zero_ip6(&out);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
  }
  return out;
}

asio::ip::address from_lwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return asio::ip::address_v6(b);
}

// lwIP's own texts exist only in its debug builds.
std::string err_text(err_t e) {
  switch (e) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "no route";
    case ERR_VAL: return "illegal value";
    case ERR_USE: return "address in use";
    case ERR_CONN: return "not connected";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
    // lwIP codes are negative, so one without a text, such as ERR_IF, reads "error -12".
    default: return "error " + std::to_string(int(e));
  }
}

Error lwip_error(std::string_view what, err_t e) {
  return Error(std::string("netstack: ") + std::string(what) + ": " + err_text(e));
}

class Stack;

// What a flow and lwIP's callbacks share. Lives as long as either side needs
// it: lwIP holds a raw pointer (its callback argument) only while the stack
// keeps the state in its flow set.
struct FlowState {
  FlowState(Executor ex, tcp_pcb* p) : pcb(p), rd_timer(ex), wr_timer(ex) {}

  // Null once lwIP has freed the pcb or the flow has let go of it; check it before each lwIP call,
  // also after every co_await.
  tcp_pcb* pcb;
  Endpoint src, dst;
  std::deque<pbuf*> rx;  // received, not yet read; window not yet given back
  // Bytes of the front pbuf that were already read; back to 0 whenever that pbuf is popped.
  std::size_t rx_off = 0;
  bool rx_eof = false;
  bool write_closed = false;
  bool closed = false;
  std::size_t unacked = 0;  // written into the stack, not yet acknowledged
  // The first error wins; later ones do not replace it.
  std::optional<Error> err;
  // Used as condition variables: a waiter sleeps until its deadline, and a cancel wakes it early
  // to look at the state again. Re-arming a timer cancels the wait already on it, so a flow takes
  // one pending read and one pending write at a time.
  asio::steady_timer rd_timer, wr_timer;
  TimePoint rd_deadline = TimePoint::max(), wr_deadline = TimePoint::max();

  void wake_reader() { rd_timer.cancel(); }
  void wake_writer() { wr_timer.cancel(); }
  // Drops unread data without giving the window back, so it is meant for a flow that has already
  // parted from its pcb.
  void free_rx() {
    for (pbuf* p : rx) pbuf_free(p);
    rx.clear();
    rx_off = 0;
  }
};

class Stack final : public Netstack, public std::enable_shared_from_this<Stack> {
 public:
  Stack(Executor ex, Options opt, PacketSink out)
      : strand_(asio::make_strand(ex)), opt_(opt), out_(std::move(out)), timer_(strand_) {}
  ~Stack() override { shutdown(); }

  Result<void> start();

  Executor get_executor() override { return strand_; }
  void set_tcp_handler(TcpHandler h) override { tcp_handler_ = std::move(h); }
  void set_udp_handler(UdpHandler h) override { udp_handler_ = std::move(h); }
  void input(ConstBytes packet) override;
  Result<void> send_udp(const Endpoint& from, const Endpoint& to, ConstBytes payload) override;
  void close() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->shutdown(); });
  }

  bool is_closed() const { return closed_; }
  void forget(FlowState* f) { flows_.erase(f); }
  // What one flow may have queued and unacknowledged now.
  std::size_t send_limit() const {
    // The budget is split evenly over the open flows: 8 MiB over 16 flows gives 512 KiB each,
    // while a single flow is capped at TCP_SND_BUF, 1 MiB. The max() avoids dividing by zero with
    // no flows. The inner min() keeps the lower bound from exceeding the upper one, which
    // std::clamp requires.
    const std::size_t share = opt_.send_budget / std::max<std::size_t>(flows_.size(), 1);
    return std::clamp<std::size_t>(share, std::min<std::size_t>(opt_.min_flow_send, TCP_SND_BUF), TCP_SND_BUF);
  }

 private:
  static err_t netif_init_cb(netif* n);
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*);
  static err_t accept_cb(void* arg, tcp_pcb* pcb, err_t err);
  static void udp_cb(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);

  err_t emit(pbuf* p);
  bool ensure_listener(std::uint16_t port);
  udp_pcb* ensure_udp(std::uint16_t port);
  unsigned pending_attempts() const;
  void on_accept(tcp_pcb* pcb);
  Task<void> run_timers();
  void shutdown();

  // Stands in for a lock: lwIP is not thread-safe, and the timer loop, flows and shutdown all
  // touch its globals.
  asio::strand<Executor> strand_;
  Options opt_;
  PacketSink out_;
  TcpHandler tcp_handler_;
  UdpHandler udp_handler_;
  // lwIP links this object into its interface list by address and finds the Stack through its
  // state pointer, so it must stay in place until netif_remove().
  netif netif_{};
  bool netif_added_ = false;
  bool closed_ = false;
  asio::steady_timer timer_;
  std::map<std::uint16_t, tcp_pcb*> listeners_;
  std::map<std::uint16_t, udp_pcb*> udp_pcbs_;
  std::set<FlowState*> flows_;
  // Reused by emit() for each outgoing packet, to save an allocation per packet.
  std::vector<std::byte> scratch_;
};

class Flow final : public TcpFlow {
 public:
  Flow(std::shared_ptr<Stack> stack, std::shared_ptr<FlowState> st) : stack_(std::move(stack)), st_(std::move(st)) {}
  ~Flow() override { close(); }

  Executor get_executor() override { return stack_->get_executor(); }
  Task<Result<std::size_t>> read_some(Bytes buf) override;
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  Task<Result<void>> close_write() override;
  void close() override;
  void abort() override;
  // Wakes a pending read so that it takes up the new deadline; one already in the past makes it
  // fail with a timeout at once, unless data is waiting.
  void set_read_deadline(TimePoint t) override {
    st_->rd_deadline = t;
    st_->wake_reader();
  }
  void set_write_deadline(TimePoint t) override {
    st_->wr_deadline = t;
    st_->wake_writer();
  }
  // Seen from the stack, the local end is the address the program dialled, and the remote end is
  // the program itself.
  std::string local_address() const override { return to_string(st_->dst); }
  std::string remote_address() const override { return to_string(st_->src); }
  Endpoint source() const override { return st_->src; }
  Endpoint destination() const override { return st_->dst; }

 private:
  // Detaches the state from lwIP; with reset the peer gets an RST.
  static void release(Stack& stack, FlowState& st, bool reset);

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<FlowState> st_;
};

// --- lwIP callbacks of a flow -------------------------------------------

void detach_callbacks(tcp_pcb* pcb);

// Returning ERR_OK takes ownership of the pbuf; read_some() or free_rx() frees it later. A null
// pbuf is the peer's FIN.
err_t flow_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<FlowState*>(arg);
  if (p == nullptr) {
    st->rx_eof = true;
    // Both sides have sent their FIN: lwIP finishes the connection on its
    // own (TIME_WAIT) and frees the pcb later without telling us, so the
    // flow lets go of it now.
    if (st->write_closed) {
      detach_callbacks(pcb);
      st->pcb = nullptr;
    }
  } else {
    st->rx.push_back(p);
  }
  st->wake_reader();
  return ERR_OK;
}

err_t flow_sent(void* arg, tcp_pcb*, u16_t len) {
  auto* st = static_cast<FlowState*>(arg);
  // Capped so that the unsigned counter cannot wrap below zero.
  st->unacked -= std::min<std::size_t>(st->unacked, len);
  st->wake_writer();
  return ERR_OK;
}

// The pcb is already gone when this runs (reset by the peer, or aborted).
void flow_err(void* arg, err_t e) {
  auto* st = static_cast<FlowState*>(arg);
  // Cleared first of all, since any further lwIP call on this pcb would touch freed memory. Data
  // already in rx stays, and read_some() hands it out before it reports the error.
  st->pcb = nullptr;
  if (!st->err) {
    st->err = e == ERR_RST ? Error("netstack: connection reset by peer")
                           : Error("netstack: connection aborted: " + err_text(e));
  }
  st->wake_reader();
  st->wake_writer();
}

// After this lwIP no longer holds the FlowState pointer, so the pcb may outlive the flow. It must
// come before tcp_abort(), which would otherwise call flow_err() and record an abort as the flow's
// error.
void detach_callbacks(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// --- the stack ------------------------------------------------------------

Result<void> Stack::start() {
  static std::once_flag once;
  // lwip_init() sets up the globals for the whole process, so a stack created after an earlier one
  // has closed must not run it again.
  std::call_once(once, [] { lwip_init(); });

  ip4_addr_t addr, mask, gw;
  std::memcpy(&addr.addr, opt_.address.to_bytes().data(), 4);
  // A prefix of 24 gives ~0 << 8 = 0xffffff00. Zero is handled apart because shifting a 32-bit
  // value by 32 is undefined, and prefixes above 32 count as 32.
  std::uint32_t m = opt_.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(opt_.prefix, 32u));
  mask.addr = lwip_htonl(m);
  gw = addr;
  if (netif_add(&netif_, &addr, &mask, &gw, this, &Stack::netif_init_cb, ip_input) == nullptr)
    return fail("netstack: add interface");
  netif_added_ = true;
  // Any IPv6 address will do: the destination of each packet stands in for
  // it while the packet is processed.
  ip6_addr_t a6;
  IP6_ADDR(&a6, PP_HTONL(0xfd00006fUL), 0, 0, PP_HTONL(1));
  netif_ip6_addr_set(&netif_, 0, &a6);
  // Marked usable by hand, as address configuration and duplicate detection are switched off; lwIP
  // ignores an address slot that is not valid.
  netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  asio::co_spawn(strand_, run_timers(), asio::detached);
  return {};
}

err_t Stack::netif_init_cb(netif* n) {
  auto* self = static_cast<Stack*>(n->state);
  n->name[0] = 'z';
  n->name[1] = 'v';
  n->mtu = static_cast<u16_t>(self->opt_.mtu);
  n->mtu6 = n->mtu;
  n->output = &Stack::output4;
  n->output_ip6 = &Stack::output6;
  // No broadcast flag: a destination ending in .255 is an address like any
  // other on a point-to-point device.
  n->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

err_t Stack::output4(netif* n, pbuf* p, const ip4_addr_t*) { return static_cast<Stack*>(n->state)->emit(p); }
err_t Stack::output6(netif* n, pbuf* p, const ip6_addr_t*) { return static_cast<Stack*>(n->state)->emit(p); }

// Flattens the pbuf chain into one buffer for the sink. The view is overwritten by the next
// packet, so the sink must use or copy it before returning. After closing, packets are dropped and
// reported as sent.
err_t Stack::emit(pbuf* p) {
  if (closed_ || !out_) return ERR_OK;
  scratch_.resize(p->tot_len);
  pbuf_copy_partial(p, scratch_.data(), p->tot_len, 0);
  out_(ConstBytes(scratch_.data(), scratch_.size()));
  return ERR_OK;
}

unsigned Stack::pending_attempts() const {
  unsigned n = 0;
  // lwIP counts in each listener the connections whose handshake is not finished. Listeners are a
  // smaller struct behind a tcp_pcb pointer, hence the cast.
  for (auto& [port, l] : listeners_) n += reinterpret_cast<tcp_pcb_listen*>(l)->accepts_pending;
  return n;
}

bool Stack::ensure_listener(std::uint16_t port) {
  if (listeners_.contains(port)) return true;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return false;
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_abort(pcb);
    return false;
  }
  // On success lwIP frees the old pcb and returns a smaller one, so only the new pointer may be
  // used. On null the old one is still ours and must be aborted.
  tcp_pcb* l = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (l == nullptr) {
    tcp_abort(pcb);
    return false;
  }
  tcp_arg(l, this);
  tcp_accept(l, &Stack::accept_cb);
  listeners_[port] = l;
  return true;
}

udp_pcb* Stack::ensure_udp(std::uint16_t port) {
  // One socket per port, bound to any address and shared by incoming datagrams and send_udp(); it
  // stays until shutdown.
  if (auto it = udp_pcbs_.find(port); it != udp_pcbs_.end()) return it->second;
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return nullptr;
  if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(pcb);
    return nullptr;
  }
  udp_recv(pcb, &Stack::udp_cb, this);
  udp_pcbs_[port] = pcb;
  return pcb;
}

// Must be called on the strand, since it enters lwIP directly. Malformed packets and those it does
// not carry are dropped silently.
void Stack::input(ConstBytes pkt) {
  if (closed_ || pkt.empty()) return;
  const auto* b = reinterpret_cast<const std::uint8_t*>(pkt.data());
  const std::size_t len = pkt.size();
  const unsigned version = b[0] >> 4;
  std::uint8_t proto = 0;
  std::size_t l4 = 0;
  bool first_fragment = true;
  ip_addr_t dst;
  if (version == 4) {
    if (len < 20) return;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes of header.
    l4 = std::size_t(b[0] & 0x0f) * 4;
    if (l4 < 20 || l4 > len) return;
    proto = b[9];
    // Masks out the flag bits and keeps the 13-bit fragment offset. Only the fragment at offset 0
    // carries the ports; later ones skip the listener step and go straight to reassembly.
    first_fragment = ((b[6] & 0x1f) | b[7]) == 0;
    ip_addr_set_zero_ip4(&dst);
    std::memcpy(&ip_2_ip4(&dst)->addr, b + 16, 4);
  } else if (version == 6) {
    if (len < 40) return;
    l4 = 40;
    proto = b[6];
    // A fragment header is looked through (lwIP reassembles); other
    // extension headers are not used by TCP or UDP in practice.
    if (proto == kProtoIp6Fragment) {
      if (len < 48) return;
      proto = b[40];
      // The offset is in the top 13 bits; the shift drops the more-fragments flag, so 0x0001 still
      // counts as the first fragment.
      first_fragment = (std::uint16_t(b[42] << 8 | b[43]) >> 3) == 0;
      l4 = 48;
    }
    ip_addr_set_zero_ip6(&dst);
    std::memcpy(ip_2_ip6(&dst)->addr, b + 24, 16);
  } else {
    return;
  }
  // TCP and UDP only; ICMP and the rest never reach the stack, so it
  // answers nothing but the connections it carries.
  if (proto != kProtoTcp && proto != kProtoUdp) return;
  if (first_fragment && len >= l4 + 4) {
    // Ports are big-endian: bytes 0x01 0xbb give 443.
    const std::uint16_t dport = std::uint16_t(b[l4 + 2] << 8 | b[l4 + 3]);
    // The flags byte is at offset 13, so 14 bytes of TCP header must be present before it is read.
    if (proto == kProtoTcp && len >= l4 + 14) {
      const std::uint8_t flags = b[l4 + 13];
      // A first SYN opens a listener on its port (any address); one listener
      // per port serves every destination. Past the pending limit the SYN is
      // dropped and the program retries.
      if ((flags & (kTcpSyn | kTcpAck)) == kTcpSyn && tcp_handler_) {
        if (pending_attempts() >= opt_.max_pending) return;
        if (!ensure_listener(dport)) return;
      }
    } else if (proto == kProtoUdp) {
      if (!udp_handler_ || ensure_udp(dport) == nullptr) return;
    }
  }

  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(std::min<std::size_t>(len, 0xffff)), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, b, p->tot_len);
  // Promiscuous mode without patching lwIP: while the packet is processed the
  // interface carries the packet's destination as its own address, so lwIP
  // accepts it, and connections it opens keep that address as their local
  // one (the replies are sent from it).
  if (version == 4) {
    ip4_addr_t saved = *netif_ip4_addr(&netif_);
    // Written straight into the interface because lwIP's own setter treats this as an address
    // change and aborts the connections bound to the old address. The saved value must be put back
    // right after the input call, which also takes ownership of the pbuf.
    ip_addr_copy_from_ip4(netif_.ip_addr, *ip_2_ip4(&dst));
    ip4_input(p, &netif_);
    ip_addr_copy_from_ip4(netif_.ip_addr, saved);
  } else {
    ip6_addr_t saved = *netif_ip6_addr(&netif_, 0);
    ip_addr_copy_from_ip6(netif_.ip6_addr[0], *ip_2_ip6(&dst));
    ip6_input(p, &netif_);
    ip_addr_copy_from_ip6(netif_.ip6_addr[0], saved);
  }
}

err_t Stack::accept_cb(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<Stack*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  if (self->closed_ || !self->tcp_handler_) {
    tcp_abort(pcb);
    // ERR_ABRT tells lwIP that the callback has already freed the pcb; any other code after
    // tcp_abort() would let it touch the pcb again.
    return ERR_ABRT;
  }
  self->on_accept(pcb);
  return ERR_OK;
}

void Stack::on_accept(tcp_pcb* pcb) {
  auto st = std::make_shared<FlowState>(strand_, pcb);
  st->src = {from_lwip(pcb->remote_ip), pcb->remote_port};
  // The local address is the packet's original destination, thanks to the swap in input().
  st->dst = {from_lwip(pcb->local_ip), pcb->local_port};
  // A raw pointer, with no share in ownership: the Flow made below keeps the state alive, and
  // release() detaches it before letting go.
  tcp_arg(pcb, st.get());
  tcp_recv(pcb, flow_recv);
  tcp_sent(pcb, flow_sent);
  tcp_err(pcb, flow_err);
  // The relay writes whole chunks; holding back small ones only adds delay.
  tcp_nagle_disable(pcb);
  // Inserted before the handler runs, so that send_limit() already counts this flow if the handler
  // starts writing. A handler that drops the Flow closes the connection.
  flows_.insert(st.get());
  tcp_handler_(std::make_unique<Flow>(shared_from_this(), std::move(st)));
}

void Stack::udp_cb(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<Stack*>(arg);
  Datagram d;
  d.source = {from_lwip(*addr), port};
  // The socket is bound to any address, so the real destination is known only from the packet lwIP
  // is handling now, and must be copied within this callback.
  d.destination = {from_lwip(*ip_current_dest_addr()), pcb->local_port};
  d.payload.resize(p->tot_len);
  pbuf_copy_partial(p, d.payload.data(), p->tot_len, 0);
  // The receive callback owns the pbuf and has to free it, whether or not a handler is set.
  pbuf_free(p);
  if (self->udp_handler_) self->udp_handler_(std::move(d));
}

// Sends a datagram to the program as if it came from the given endpoint; a reply therefore passes
// the received destination as from and the source as to. Must run on the strand.
Result<void> Stack::send_udp(const Endpoint& from, const Endpoint& to, ConstBytes payload) {
  if (closed_) return fail(Error("netstack: closed", ErrKind::closed));
  if (from.address.is_v4() != to.address.is_v4()) return fail("netstack: udp: address families differ");
  // The UDP length field is 16 bits and includes the 8-byte header, which leaves 65527.
  if (payload.size() > 0xffff - 8) return fail("netstack: udp: datagram too long");
  udp_pcb* pcb = ensure_udp(from.port);
  if (pcb == nullptr) return fail("netstack: udp: no socket for the source port");
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (p == nullptr) return fail("netstack: udp: out of memory");
  pbuf_take(p, payload.data(), p->tot_len);
  ip_addr_t src = to_lwip(from.address), dst = to_lwip(to.address);
  // Takes the source address explicitly, since the interface does not own it outside input(). lwIP
  // does not take the pbuf over, so it is freed below on success and failure alike.
  err_t e = udp_sendto_if_src(pcb, p, &dst, to.port, &netif_, &src);
  pbuf_free(p);
  if (e != ERR_OK) return fail(lwip_error("udp send", e));
  return {};
}

Task<void> Stack::run_timers() {
  // Keeps the stack alive while the loop runs; it is close() that ends the loop, not dropping the
  // last outside reference.
  auto self = shared_from_this();
  while (!closed_) {
    sys_check_timeouts();
    const u32_t ms = sys_timeouts_sleeptime();
    // A timer due in 40 ms gives a 40 ms sleep, one due in 2 s a 250 ms sleep.
    const auto sleep = ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE
                           ? kLongestTimerSleep
                           : std::min<Duration>(std::chrono::milliseconds(ms), kLongestTimerSleep);
    timer_.expires_after(sleep);
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    if (ec && closed_) break;
  }
}

// Runs once; closed_ is set first so that packets lwIP emits while connections are aborted below
// are dropped by emit().
void Stack::shutdown() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  // Every flow the application still holds ends with a "closed" error.
  for (FlowState* f : std::vector<FlowState*>(flows_.begin(), flows_.end())) {
    if (f->pcb != nullptr) {
      detach_callbacks(f->pcb);
      tcp_abort(f->pcb);
      f->pcb = nullptr;
    }
    if (!f->err) f->err = Error("netstack: closed", ErrKind::closed);
    f->wake_reader();
    f->wake_writer();
  }
  flows_.clear();
  // lwIP's own connections: handshakes in progress, connections the
  // application closed that are still finishing, and TIME_WAIT.
  while (tcp_active_pcbs != nullptr) {
    // Without an error callback, aborting cannot call back into a flow. Each abort unlinks the
    // head of the list, which is what ends the loop.
    tcp_err(tcp_active_pcbs, nullptr);
    tcp_abort(tcp_active_pcbs);
  }
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  for (auto& [port, l] : listeners_) tcp_close(l);
  listeners_.clear();
  for (auto& [port, u] : udp_pcbs_) udp_remove(u);
  udp_pcbs_.clear();
  if (netif_added_) {
    netif_remove(&netif_);
    netif_added_ = false;
  }
  // Last, so that a new stack can start only after the old one's connections, listeners and
  // interface are gone from lwIP's globals.
  g_stack_exists.store(false);
}

// --- flows ----------------------------------------------------------------

Task<Result<std::size_t>> Flow::read_some(Bytes buf) {
  // A copy, so the state survives if the Flow is destroyed while this coroutine sleeps; it then
  // wakes, sees closed and returns.
  auto st = st_;
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (st->closed) co_return fail(Error::of(ErrKind::closed));
    // Queued data comes before end of stream, errors and the deadline, so what arrived before a
    // reset or a FIN is still delivered.
    if (!st->rx.empty()) {
      std::size_t n = 0;
      while (n < buf.size() && !st->rx.empty()) {
        pbuf* p = st->rx.front();
        const std::size_t avail = p->tot_len - st->rx_off;
        const std::size_t take = std::min(avail, buf.size() - n);
        pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(st->rx_off));
        n += take;
        st->rx_off += take;
        if (st->rx_off == p->tot_len) {
          st->rx.pop_front();
          st->rx_off = 0;
          pbuf_free(p);
        }
      }
      // The window opens only by what the application has taken.
      if (st->pcb != nullptr) {
        // tcp_recved() takes a 16-bit length, so 100000 bytes are given back as 65535 and then
        // 34465.
        for (std::size_t left = n; left > 0;) {
          const auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
          tcp_recved(st->pcb, step);
          left -= step;
        }
      }
      co_return n;
    }
    if (st->rx_eof) co_return fail(Error::of(ErrKind::eof));
    if (st->err) co_return fail(*st->err);
    if (Clock::now() >= st->rd_deadline) co_return fail(Error::of(ErrKind::timeout));
    st->rd_timer.expires_at(st->rd_deadline);
    co_await st->rd_timer.async_wait(use_nothrow);
  }
}

// Finishes when all bytes are queued in the stack, not when they are acknowledged. After a
// failure, part of the data may already have been queued or sent.
Task<Result<void>> Flow::write(std::span<const ConstBytes> bufs) {
  auto st = st_;
  for (ConstBytes b : bufs) {
    std::size_t off = 0;
    while (off < b.size()) {
      if (st->closed) co_return fail(Error::of(ErrKind::closed));
      if (st->err) co_return fail(*st->err);
      if (st->write_closed) co_return fail(Error("netstack: write after close_write", ErrKind::closed));
      if (st->pcb == nullptr) co_return fail(Error::of(ErrKind::closed));
      // The flow's share of the send budget bounds what it queues.
      const std::size_t free = tcp_sndbuf(st->pcb);
      const std::size_t limit = stack_->send_limit();
      // With a limit of 256 KiB and 200 KiB unacknowledged, 56 KiB may go in now if lwIP's buffer
      // has that much free. The test comes first because the limit shrinks as flows are added, and
      // the subtraction would wrap.
      const std::size_t room = st->unacked >= limit ? 0 : std::min(free, limit - st->unacked);
      if (room > 0 && tcp_sndqueuelen(st->pcb) < TCP_SND_QUEUELEN) {
        const auto n = static_cast<u16_t>(std::min({room, b.size() - off, std::size_t{0xffff}}));
        // Copied into the stack, so the caller's buffers are free again when write() returns.
        const err_t e = tcp_write(st->pcb, b.data() + off, n, TCP_WRITE_FLAG_COPY);
        if (e == ERR_OK) {
          off += n;
          st->unacked += n;
          continue;
        }
        // ERR_MEM counts as a lack of room and is waited out; other errors end the write.
        if (e != ERR_MEM) co_return fail(lwip_error("write", e));
      }
      // No room: push what is queued and wait for acknowledgements.
      tcp_output(st->pcb);
      if (Clock::now() >= st->wr_deadline) co_return fail(Error::of(ErrKind::timeout));
      st->wr_timer.expires_at(st->wr_deadline);
      // Woken by flow_sent(), an error, a new deadline or closing; the loop then checks everything
      // again, as the pcb may be gone.
      co_await st->wr_timer.async_wait(use_nothrow);
    }
  }
  if (st->pcb != nullptr) tcp_output(st->pcb);
  co_return Result<void>{};
}

Task<Result<void>> Flow::close_write() {
  auto st = st_;
  if (st->closed) co_return fail(Error::of(ErrKind::closed));
  if (st->err) co_return fail(*st->err);
  if (st->write_closed) co_return Result<void>{};
  // Set before the FIN is queued: further writes fail, a second call succeeds without effect, and
  // flow_recv() knows that the peer's FIN ends the connection.
  st->write_closed = true;
  if (st->pcb == nullptr) co_return fail(Error::of(ErrKind::closed));
  // Shuts only the sending side; queued data goes out ahead of the FIN, and reading goes on.
  const err_t e = tcp_shutdown(st->pcb, 0, 1);
  if (e != ERR_OK) co_return fail(lwip_error("close_write", e));
  tcp_output(st->pcb);
  co_return Result<void>{};
}

void Flow::release(Stack& stack, FlowState& st, bool reset) {
  // An explicit close followed by the destructor gets here twice; the second call does nothing.
  if (st.closed) return;
  st.closed = true;
  if (st.pcb != nullptr) {
    tcp_pcb* pcb = st.pcb;
    st.pcb = nullptr;
    detach_callbacks(pcb);
    // A normal close sends a FIN and leaves lwIP to finish on its own. If lwIP cannot close, the
    // abort frees the pcb, which nobody else refers to by now.
    if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  st.free_rx();
  stack.forget(&st);
  st.wake_reader();
  st.wake_writer();
}

void Flow::close() {
  // The lambda holds its own references because the destructor calls this and the Flow may be gone
  // before it runs. On the strand it runs at once, elsewhere it is queued.
  asio::dispatch(stack_->get_executor(), [stack = stack_, st = st_] { release(*stack, *st, false); });
}

void Flow::abort() {
  asio::dispatch(stack_->get_executor(), [stack = stack_, st = st_] { release(*stack, *st, true); });
}

}  // namespace

std::string to_string(const Endpoint& e) {
  if (e.address.is_v6()) return "[" + e.address.to_string() + "]:" + std::to_string(e.port);
  return e.address.to_string() + ":" + std::to_string(e.port);
}

Result<std::shared_ptr<Netstack>> Netstack::create(Executor ex, Options opt, PacketSink out) {
  bool expected = false;
  if (!g_stack_exists.compare_exchange_strong(expected, true))
    return fail("netstack: another stack is running in this process");
  auto s = std::make_shared<Stack>(std::move(ex), opt, std::move(out));
  if (auto r = s->start(); !r) {
    // Undoes a partial start and clears g_stack_exists, without which no later create() could
    // succeed.
    s->close();
    return fail(r.error());
  }
  return s;
}

}  // namespace zv::netstack
