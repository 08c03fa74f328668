/*
 * Answers DNS queries from a one-minute cache or by a fresh TCP exchange through the SOCKS5
 * listener. Resolve looks in the cache, calls exchangeTCP on a miss and hands lasting answers to
 * store. Each exchange opens its own connection, runs socksConnect on it, sends one framed query
 * and closes it. The lock covers cache access alone, so tasks that miss on the same question at
 * once each ask the upstream.
 */
#include "core/dns/resolver.h"

#include <charconv>

#include "core/dns/message.h"
#include "runtime/tcp.h"

namespace zv {

std::string normalizeDNSUpstream(std::string_view upstream) {
  if (upstream.empty()) return std::string(kDefaultDNSUpstream);
  if (split_host_port(upstream)) return std::string(upstream);
  if (upstream.find(':') == std::string_view::npos) return std::string(upstream) + ":53";
  if (upstream.front() == '[' && upstream.back() == ']') return std::string(upstream) + ":53";
  return "[" + std::string(upstream) + "]:53";
}

namespace {

std::span<std::byte> bytesOf(std::string& s) { return {reinterpret_cast<std::byte*>(s.data()), s.size()}; }

Task<Result<std::string>> readExactly(Conn& conn, std::size_t n) {
  std::string buf(n, '\0');
  if (auto r = co_await read_full(conn, bytesOf(buf)); !r) co_return fail(r.error());
  co_return buf;
}

}  // namespace

Task<Result<void>> socksConnect(Conn& conn, std::string host, std::uint16_t port) {
  // Checked before anything is sent: a name too long fails without traffic.
  auto req = socks5::connectRequest(host, port);
  if (!req) co_return fail(req.error());
  if (auto w = co_await conn.write(as_bytes(socks5::kGreeting)); !w) co_return fail(w.error());
  // The reply to the greeting is read before the request is written, so a listener that wants
  // authentication is noticed before it sees the destination.
  auto method = co_await readExactly(conn, socks5::kMethodReplySize);
  if (!method) co_return fail(method.error());
  if (auto r = socks5::checkMethodReply(*method); !r) co_return fail(r.error());
  if (auto w = co_await conn.write(as_bytes(*req)); !w) co_return fail(w.error());
  auto reply = co_await readExactly(conn, socks5::kConnectReplySize);
  if (!reply) co_return fail(reply.error());
  co_return socks5::checkConnectReply(*reply);
}

dnsResolver::dnsResolver(std::string socksAddr, std::string upstream)
    : socksAddr_(std::move(socksAddr)), upstream_(normalizeDNSUpstream(upstream)) {}

std::shared_ptr<dnsResolver> newDNSResolver(std::string socksAddr, std::string upstream) {
  return std::make_shared<dnsResolver>(std::move(socksAddr), std::move(upstream));
}

std::size_t dnsResolver::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

Task<Result<std::string>> dnsResolver::Resolve(std::string query) {
  // This check is what allows cacheKey and withIDOf to index the query freely.
  if (query.size() < dns::kHeaderSize) co_return fail("dns: short query");
  std::string key = dns::cacheKey(query);
  {
    std::lock_guard lock(mu_);
    // The stored response carries the ID of the query that first fetched it, so it is given this
    // query's ID before it is returned.
    if (auto it = cache_.find(key); it != cache_.end() && now() < it->second.expires)
      co_return dns::withIDOf(it->second.resp, query);
  }
  auto resp = co_await exchangeTCP(query);
  if (!resp) co_return fail(resp.error());
  // Only answers that hold for everyone are kept: a server failure or a
  // refusal may be gone on the next try.
  if (int rc = dns::responseCode(*resp); rc == 0 || rc == 3) store(std::move(key), *resp);
  co_return resp;
}

void dnsResolver::store(std::string key, std::string_view resp) {
  std::lock_guard lock(mu_);
  TimePoint t = now();
  if (cache_.size() >= kCacheEntries) {
    // One pass: every expired entry goes, and live ones too while the cache
    // is still full.
    for (auto it = cache_.begin(); it != cache_.end();) {
      // With 4096 live entries the first one visited is erased, the size drops to 4095 and the
      // remaining live ones stay. Which live entry goes depends on the map's order, not on age.
      if (it->second.expires <= t || cache_.size() >= kCacheEntries)
        it = cache_.erase(it);
      else
        ++it;
    }
  }
  cache_[std::move(key)] = dnsCacheEntry{std::string(resp), t + kCacheLifetime};
}

Task<Result<std::string>> dnsResolver::exchangeTCP(std::string query) {
  auto ctx = Context::background().with_timeout(kExchangeLimit);
  auto conn = co_await dial_tcp(ctx, socksAddr_);
  if (!conn) co_return fail(conn.error());
  (*conn)->set_deadline(Clock::now() + kExchangeLimit);
  // Closes the connection on every return below, early errors included. It is declared after conn
  // and so runs before conn is released.
  struct Closer {
    Conn& c;
    ~Closer() { c.close(); }
  } closer{**conn};

  std::string host, portText;
  if (auto hp = split_host_port(upstream_)) {
    host = hp->host;
    portText = hp->port;
  }
  std::uint16_t port = 0;  // a port that is not a number goes out as 0
  // Both tests are needed: "70000" fails as out of range, while "53x" parses as 53 but stops
  // before the end of the text.
  if (auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      ec != std::errc() || p != portText.data() + portText.size())
    port = 0;
  if (auto r = co_await socksConnect(**conn, host, port); !r) co_return fail(r.error());

  std::string framed = dns::frameTCP(query);
  if (auto w = co_await (*conn)->write(as_bytes(framed)); !w) co_return fail(w.error());
  auto len = co_await readExactly(**conn, 2);
  if (!len) co_return fail(len.error());
  std::size_t n = dns::frameLength(*len);
  // Refusing shorter answers here keeps the byte accesses in responseCode and withIDOf within the
  // response.
  if (n < dns::kHeaderSize) co_return fail("dns: short response");
  co_return co_await readExactly(**conn, n);
}

}  // namespace zv
