// The DNS resolver of global mode: every query is forwarded unchanged as DNS
// over TCP to the upstream server, through the client's own SOCKS5 listener,
// so it travels the tunnel and the routing rules like any other connection.
// Answers are cached for a fixed minute, keyed by the query without its ID.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv {

inline constexpr std::string_view kDefaultDNSUpstream = "8.8.8.8:53";

// An upstream as host:port: empty is the default, a bare host gets port 53,
// a bare IPv6 address is bracketed first ("::1" -> "[::1]:53").
std::string normalizeDNSUpstream(std::string_view upstream);

// SOCKS5 CONNECT without authentication on an open connection.
Task<Result<void>> socksConnect(Conn& conn, std::string host, std::uint16_t port);

struct dnsCacheEntry {
  std::string resp;
  TimePoint expires;
};

class dnsResolver {
 public:
  static constexpr std::size_t kCacheEntries = 4096;
  static constexpr Duration kCacheLifetime = std::chrono::seconds(60);
  // For connecting and for the whole exchange.
  static constexpr Duration kExchangeLimit = std::chrono::seconds(8);

  dnsResolver(std::string socksAddr, std::string upstream);

  // The response to query, from the cache (carrying the query's ID) or from
  // the upstream. Safe from many tasks at once; the lock is never held
  // across the network.
  Task<Result<std::string>> Resolve(std::string query);
  // One uncached exchange with the upstream.
  Task<Result<std::string>> exchangeTCP(std::string query);

  const std::string& socksAddr() const { return socksAddr_; }
  const std::string& upstream() const { return upstream_; }
  std::size_t cacheSize() const;
  // Tests move time along.
  std::function<TimePoint()> now = [] { return Clock::now(); };

 private:
  void store(std::string key, std::string_view resp);

  const std::string socksAddr_;
  const std::string upstream_;
  mutable std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, dnsCacheEntry> cache_;
};

std::shared_ptr<dnsResolver> newDNSResolver(std::string socksAddr, std::string upstream);

}  // namespace zv
