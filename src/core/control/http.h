// The control server's view of HTTP: plain request and response records that
// handlers read and fill, and the path router. Kept free of Beast so handlers
// and their tests do not pay for it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/io.h"

namespace zv {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Reading the body failed (e.g. it was larger than the route allows); the
  // body is then empty and the connection is closed after the reply.
  bool body_error = false;
  std::string remote_addr;
  Context ctx = Context::background();

  // The first value of a header, or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query parameter, URL-decoded, or empty.
  std::string query_param(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this reply

  void set_header(std::string name, std::string value);
  std::string header(std::string_view name) const;
  // A plain-text reply: the message and a line break, nosniff.
  void text(int status, std::string_view message);
};

using HttpHandler = std::function<Task<void>(const HttpRequest&, HttpResponse&)>;

// Path router: an exact pattern matches its path; a pattern ending in "/"
// matches every path below it; the longest match wins, so "/" catches
// everything not matched otherwise.
class Router {
 public:
  void handle(std::string pattern, HttpHandler h);
  // The handler for a path, or null.
  const HttpHandler* match(std::string_view path) const;
  Task<void> serve(const HttpRequest& req, HttpResponse& resp) const;
  std::vector<std::string> patterns() const;

 private:
  std::vector<std::pair<std::string, HttpHandler>> routes_;
};

std::string url_decode(std::string_view s, bool plus_is_space = true);

}  // namespace zv
