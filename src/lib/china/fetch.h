// The rule-list downloads: an HTTP(S) GET on libcurl with verified TLS
// (SSL_CERT_FILE, when set, is the trust store), the environment's proxy and
// the client's User-Agent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/io.h"

namespace zv::china {

// Bodies are cut at this size; a list that became too short then fails the
// plausibility check.
inline constexpr std::size_t kMaxListBody = 16u << 20;

struct Response {
  unsigned status = 0;
  std::string body;         // at most kMaxListBody bytes
  std::string read_error;   // empty when the body was read to its end (or cut)
};

// GETs url, following up to 10 redirects, within 60 s. A transport failure
// (bad URL, dial, TLS, request, response head) is an error; a failure while
// reading the body comes back in read_error. The transfer runs on the
// blocking pool; the end of ctx aborts it.
Task<Result<Response>> http_get(const Context& ctx, const std::string& url);

// Tries each source in order; returns the first 200 body or the last error.
Task<Result<std::string>> fetch_first(const Context& ctx, const std::vector<std::string>& sources);

}  // namespace zv::china
