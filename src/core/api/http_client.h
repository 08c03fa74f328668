// An HTTP client on libcurl for the account backend and its discovery.
//
// Transfers run on one process-wide transfer thread driving a curl multi
// handle; a coroutine that sends a request suspends until that thread hands
// back the reply, so no I/O thread ever blocks on the network. A transport is
// a connection pool (a curl share of connections, DNS and TLS sessions);
// several clients may use one transport and then reuse each other's
// connections. Server certificates are always verified; when SSL_CERT_FILE is
// set its PEM file is the trust store.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "runtime/io.h"

namespace zv {

struct TransportOptions {
  // libcurl's connect phase covers name lookup, TCP and TLS together; the
  // backend gets 4 s for the TCP connect and 4 s for the handshake, so the
  // phase as a whole has 8 s and the TCP part is timed on its own.
  Duration tcp_connect_timeout = 4s;
  Duration connect_timeout = 8s;
  Duration keepalive = 30s;       // TCP keep-alive period
  // Proxy: nullopt follows the standard proxy environment variables; an
  // empty text uses no proxy at all; otherwise the proxy URL.
  std::optional<std::string> proxy;
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions opts = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const TransportOptions& options() const { return opts_; }

  struct Pool;
  std::shared_ptr<Pool> pool() const { return pool_; }

 private:
  TransportOptions opts_;
  std::shared_ptr<Pool> pool_;
};

// An in-memory cookie jar kept for the life of its owner. Thread-safe.
class CookieJar {
 public:
  // The cookies in libcurl's Netscape line format.
  std::vector<std::string> lines() const;
  // Merges what one transfer saw: cookies it sent and no longer has were
  // dropped by the server; the others are added or replaced.
  void merge(const std::vector<std::string>& sent, const std::vector<std::string>& now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> cookies_;  // domain, path, name -> line
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct ClientResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool truncated = false;  // the body was longer than the client's limit
  std::string effective_url;
  std::string http_version;  // "1.1", "2"

  std::string header(const std::string& lower_name) const;
};

// What one send produced: the reply or the transport's error, and whether the
// transport ever handed the request a connection (new or reused).
struct SendResult {
  Result<ClientResponse> response;
  bool connected = false;
};

struct ClientOptions {
  Duration timeout = 20s;  // the whole exchange
  bool follow_redirects = true;
  int max_redirects = 10;
  std::size_t body_limit = 8 << 20;
  std::string user_agent;  // empty: no User-Agent header
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<HttpTransport> transport, ClientOptions opts,
             std::shared_ptr<CookieJar> jar = nullptr);

  // One exchange. Cancelling ctx (or the awaiting operation) aborts it.
  Task<SendResult> send(Context ctx, ClientRequest req) const;

  const ClientOptions& options() const { return opts_; }
  const std::shared_ptr<CookieJar>& jar() const { return jar_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<HttpTransport> transport_;
  ClientOptions opts_;
  std::shared_ptr<CookieJar> jar_;
};

// True when the method is an HTTP token and the URL an absolute http or https
// URL libcurl accepts.
Result<void> checkRequest(const ClientRequest& req);

}  // namespace zv
