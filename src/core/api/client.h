// The account backend client: one per process, shared by every control-API
// route and background task that talks to the backend. It holds the current
// base address (replaced by the discovery), sends the requests with the
// backend's headers, reads its envelope, and on a failure of the transport or
// of the backend's server side asks the discovery for a better base and
// retries once when that is safe.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/api/http_client.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace zv {

inline constexpr const char* kAPIUnconfirmed = "请求结果未确认，请先检查是否已生效";

// The backend's envelope: code 200 success, 301 token no longer valid, any
// other code a refusal whose msg is for the user. data is kept raw.
struct apiResp {
  int code = 0;
  std::string msg;
  std::string data;  // raw JSON bytes, empty when absent or null
};

// A failure of the transport or of the backend's server side: the only kind
// that makes the client look for another base.
struct apiRequestFailure {
  Error cause;
  // The request failed before any connection had been obtained for it, so
  // the backend cannot have seen it.
  bool beforeConnection = false;
};

// What one exchange produced: the envelope, or an error which is an
// apiRequestFailure (failure set) or a plain one (an unbuildable request, an
// undecodable reply).
struct AttemptResult {
  std::optional<apiResp> resp;
  std::optional<Error> error;
  std::optional<apiRequestFailure> failure;  // set with error when it is one
};

class acctClient {
 public:
  // base: the initial base; a trailing "/" is added when missing.
  explicit acctClient(std::string base);

  // Asks the discovery for a working base after base failed; true when the
  // current base differs from it afterwards.
  using RefreshFn = std::function<Task<bool>(std::string failed_base)>;
  // True while the backend is marked unreachable.
  using UnavailableFn = std::function<bool()>;

  // Installed once at start-up, before any request.
  RefreshFn refresh;
  UnavailableFn unavailable;

  // Ignores an empty text; otherwise adds a trailing "/" when missing.
  void setBase(std::string base);
  std::string currentBase() const;

  // One logical backend call with the retry rule. A business refusal is not
  // an error: the caller compares code with 200. When out is given and data
  // parses as JSON, out receives it.
  Task<Result<apiResp>> callContext(Context ctx, bool useJar, std::string method, std::string path,
                                    std::string token, std::optional<nlohmann::json> body,
                                    nlohmann::json* out = nullptr);
  // The same with a context that never ends.
  Task<Result<apiResp>> call(bool useJar, std::string method, std::string path, std::string token,
                             std::optional<nlohmann::json> body, nlohmann::json* out = nullptr);

  // One exchange against the given base, without retry.
  Task<AttemptResult> attempt(Context ctx, std::string base, bool useJar, std::string method,
                              std::string path, std::string token,
                              std::optional<nlohmann::json> body, nlohmann::json* out);

  const HttpClient& jarClient() const { return jc_; }
  const HttpClient& plainClient() const { return pc_; }

 private:
  mutable std::shared_mutex baseMu_;
  std::string base_;
  std::shared_ptr<HttpTransport> transport_;
  HttpClient jc_;
  HttpClient pc_;
};

std::shared_ptr<acctClient> newAcctClient(std::string base);

// The text of "bad backend response: %q (%w)" for a reply that is no envelope.
Error badBackendResponse(std::string_view body, const Error& cause);

// ---- Device identity --------------------------------------------------------

// The host name, or "mac" when it cannot be read, is empty or is "localhost".
std::string deviceName();
std::string deviceNameFrom(std::optional<std::string> hostname);

// The hardware address of the interface that carries the default route, as
// "aa:bb:cc:dd:ee:ff"; empty when none is found.
std::string loginInterfaceMAC();

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<unsigned char> hw;   // hardware address
  std::vector<std::string> addrs;  // IP addresses without prefix length
};
// The choice loginInterfaceMAC makes, given the interfaces and the local
// address the system picked for an outgoing route.
std::string pickLoginInterface(const std::vector<NetInterface>& ifs, const std::string& local_addr);

}  // namespace zv
