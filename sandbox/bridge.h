// The bridge: accepts obfuscated links (side "b"), runs a multiplexed session
// on each, and hands every stream whose exit target names the sandbox's exit
// with a valid token to the exit. Other streams are closed at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/mux/session.h"
#include "lib/obfs/link.h"
#include "lib/protocol/records.h"
#include "runtime/log.h"
#include "runtime/tcp.h"

namespace zv::sandbox {

class Bridge {
 public:
  // Checks the token of a stream (the broker's check_token).
  using TokenCheck = std::function<Result<void>(const protocol::Token&)>;
  // Serves one accepted stream to its end (the exit's serve).
  using StreamSink = std::function<Task<void>(ConnPtr)>;

  struct Options {
    std::string exit_host;  // the only exit this bridge leads to
    TokenCheck check_token;
    StreamSink sink;
    Duration handshake_timeout = std::chrono::seconds(10);
    obfs::Options link_opts;
    mux::Options mux_opts;
    LogFn log;  // empty: the process log
  };

  Bridge(Executor ex, Options opts);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Accepts links until close().
  Task<void> serve(std::unique_ptr<TcpListener> ln);
  // Closes the listener and every session. Thread-safe, idempotent.
  void close();

  // Links accepted, failed handshakes, streams passed on and refused.
  nlohmann::ordered_json stats() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zv::sandbox
