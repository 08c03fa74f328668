// Connection reports: each connect's outcome goes to the account backend
// with a diagnostic id, so that support can look up what the user saw.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/control/control.h"
#include "core/version.h"
#include "runtime/format.h"

namespace zv {

namespace {

constexpr std::int64_t kMaxReportMillis = 120000;

std::int64_t numericNodeID(std::string_view id) {
  if (id.starts_with("api-")) id.remove_prefix(4);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || p != id.data() + id.size()) return 0;
  return v;
}

// Sets the outcome on every way out of the send, so that no waiter is left
// hanging when the task is dropped.
struct Settle {
  std::shared_ptr<ConnReport::Outcome> o;
  ~Settle() { o->done.set(); }
};

// Parameters by value: the coroutine outlives whoever started it.
Task<void> sendReport(std::shared_ptr<acctClient> client, std::string token, nlohmann::json body,
                      std::shared_ptr<ConnReport::Outcome> outcome, Duration limit) {
  Settle settle{outcome};
  auto r = co_await client->callContext(Context::background().with_timeout(limit), false, "POST",
                                        std::string(backend::kNodeConnectionResult), token, body);
  outcome->accepted = r && r->code == backend::kCodeOK;
}

}  // namespace

Task<std::string> ConnReport::acceptedID(Context ctx) const {
  if (id.empty() || !outcome) co_return std::string();
  // The send has its own limit; this one only guards against a send that
  // never started.
  const Duration guard = std::chrono::seconds(5);
  if (co_await wait_any(ctx, &outcome->done, guard) != WaitOutcome::signalled) co_return std::string();
  co_return outcome->accepted.load() ? id : std::string();
}

ConnReport control::sendConnectionReport(std::chrono::steady_clock::time_point start, std::string result) {
  Config cfg = config();
  const auto& node = cfg.DirectNode;
  const std::string sel = cfg.SelectedNode;
  if (cfg.APIToken.empty() || !acct || node.Extra.contains("test_node") || (sel != "auto" && !sel.starts_with("api-")))
    return {};
  const std::int64_t nodeID = numericNodeID(node.ID);
  if (result == "verified" && nodeID <= 0) return {};
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  ConnReport rep;
  rep.id = hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  rep.outcome = std::make_shared<ConnReport::Outcome>();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  nlohmann::json body = {{"diagnostic_id", rep.id},
                         {"client_version", clientVersion()},
                         {"node_id", nodeID},
                         {"result", result},
                         {"duration_ms", std::min<std::int64_t>(ms, kMaxReportMillis)}};
  auto send = [client = acct, token = cfg.APIToken, body, outcome = rep.outcome, limit = reportLimit](Context) {
    return sendReport(client, token, body, outcome, limit);
  };
  if (tasks) {
    tasks->spawn(send);
  } else {
    asio::co_spawn(ex, send(Context::background()), asio::detached);
  }
  return rep;
}

Task<std::string> control::reportConnection(std::chrono::steady_clock::time_point start, std::string result) {
  co_return sendConnectionReport(start, std::move(result)).id;
}

}  // namespace zv
