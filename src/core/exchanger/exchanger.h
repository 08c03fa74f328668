// The one place through which the client sends traffic out: a multiplexed
// session to a relay bridge (relay mode), or the account node named by the
// configuration (direct mode).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "lib/jrpc/client.h"
#include "lib/mux/session.h"
#include "lib/node/reality_dialer.h"
#include "lib/protocol/records.h"
#include "runtime/context.h"
#include "runtime/event.h"
#include "runtime/log.h"

namespace zv {

struct upstream;  // core/proxy/upstream.h

// Dialers of the direct node's own routes: its REALITY relay and its MCP/1
// member dialer (core/exchanger/member_mcp.h).
using RealityDialer = node::RealityDialer;
class memberMCP;

inline constexpr std::string_view kErrNotConnected = "not connected to any bridge";
inline constexpr std::string_view kErrNoBridges = "no bridges available from broker";
inline constexpr std::string_view kErrExitRefused = "exit refused: dial target failed";

// The configuration selects direct mode.
bool isDirectConfig(const Config& cfg);

struct StreamResult {
  std::unique_ptr<mux::Stream> stream;
  protocol::ExitDescriptor exit;
};

class exchanger {
 public:
  exchanger(LogFn log, Config cfg);
  ~exchanger();
  // The standby of an MCP/1 route: node as the direct node, dialled through
  // its REALITY relay first.
  static std::shared_ptr<exchanger> makeStandby(LogFn log, protocol::NodeDescriptor node);
  exchanger(const exchanger&) = delete;
  exchanger& operator=(const exchanger&) = delete;

  void updateConfig(Config cfg);
  Config currentCfg() const;
  bool isDirect() const;
  protocol::NodeDescriptor directNodeInfo() const;

  // Native routes of the direct node (write lock held by the caller for
  // initNativeRoutes).
  void selectVerifiedRoute(exchanger& other);
  std::shared_ptr<memberMCP> memberMCPForTest() const;
  void clearNativeRoutes();

  // Client connections served now; a disconnect or a routing change closes
  // them all. The returned action unregisters the connection.
  std::function<void()> trackConn(Conn* conn);
  void closeActiveConns();
  std::size_t activeConnCount() const;

  Task<Result<void>> authenticate(Context ctx);
  Task<Result<void>> refreshRoutes(Context ctx);
  Task<Result<void>> establish(Context ctx);
  // Keeps the relay session up until ctx is cancelled; `ready` is set after
  // the first attempt (or when the loop ends before one).
  Task<void> connectLoop(Context ctx, std::optional<Event> ready);
  // Set once the current session has ended (at once with no session).
  Event sessDied() const;

  Task<Result<StreamResult>> streamFor(std::string destination);

  // The status record (the broker probe runs outside the lock).
  Task<nlohmann::ordered_json> status();

  Task<Result<std::vector<protocol::NodeDescriptor>>> fetchNodes();
  // A broker client for the configured URL, or none in direct mode.
  std::optional<jrpc::Client> brokerClient() const;

  // Connected flag and session, for the connection control.
  bool connected() const;
  void setConnected(bool v);
  // Closes and forgets the session, clears connected.
  void dropSession();

  // Traffic routing of the local proxies (core/proxy/route.cc).
  Task<Result<upstream>> route(std::string host, std::string target);
  bool bypass(const std::string& host) const;
  std::optional<asio::ip::address> localBindFor(const std::string& target) const;
  Task<Result<ConnPtr>> dialPlain(std::string target);
  // A connection through the direct node (node transports).
  Task<Result<ConnPtr>> dialDirectContext(Context ctx, std::string target);

  // Node verification: a probe dials through the given operation and reports
  // whether traffic passed.
  using DialFn = std::function<Task<Result<ConnPtr>>(Context, std::string)>;
  using ProbeFn = std::function<Task<Result<void>>(Context, DialFn)>;
  Task<Result<void>> verifyDirectUsing(Context ctx, ProbeFn probe);
  // verifyDirectUsing with verifyNodeHTTPS as the probe.
  Task<Result<void>> verifyDirectNode(Context ctx);
  Task<Result<void>> verifyNodeHTTPS(Context ctx, DialFn dial);

  // Test seams: the held token and route; the limits of later sessions.
  void setTokenForTest(protocol::Token t);
  protocol::Token tokenForTest() const;
  void setMuxOptionsForTest(mux::Options o);

  const LogFn& log() const { return log_; }

 private:
  void applyDirectRule();  // mu held for writing
  void initNativeRoutes();  // mu held for writing
  // The held token is for the configured uid and good for more than the
  // margin (mu held).
  bool tokenFresh() const;
  // A new token for streamFor: one broker call at a time, whose outcome
  // every stream waiting meanwhile shares.
  Task<Result<void>> renewToken();

  LogFn log_;
  mutable std::shared_mutex mu_;
  Config cfg_;
  protocol::Token token_{};
  protocol::RouteResponse routes_;
  std::shared_ptr<mux::Session> sess_;
  bool connected_ = false;
  bool directMode_ = false;
  protocol::NodeDescriptor directNode_;
  std::shared_ptr<RealityDialer> reality_;
  bool useReality_ = false;
  std::shared_ptr<memberMCP> memberMCP_;
  struct Renewal;
  std::shared_ptr<Renewal> renewal_;  // the renewal under way, if any
  mux::Options muxOpts_;

  mutable std::mutex connMu_;
  std::map<std::uint64_t, Conn*> conns_;
  std::atomic<std::uint64_t> connSeq_{0};
};

// The limit of one HTTPS probe attempt with attemptsLeft attempts to go: 6
// seconds, or less when ctx's deadline leaves less for each attempt.
Duration probeBudget(const Context& ctx, int attemptsLeft);

// A loopback or unspecified IP, "localhost" or a name under ".localhost".
bool isLoopbackHost(std::string_view host);

}  // namespace zv
