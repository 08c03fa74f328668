// The open sockets of a sandbox service, so that closing the service can end
// every connection it is serving. Thread-safe.
#pragma once

#include <mutex>
#include <set>

#include "runtime/io.h"

namespace zv::sandbox {

class SocketSet {
 public:
  // Tracks a socket; false once the set is closed (the caller drops it).
  bool track(tcp::socket* s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    open_.insert(s);
    return true;
  }
  void untrack(tcp::socket* s) {
    std::lock_guard lock(mu_);
    open_.erase(s);
  }
  // Refuses new sockets and shuts down the tracked ones; their coroutines
  // then see them closed and end.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* sock : open_) {
      boost::system::error_code ec;
      sock->shutdown(tcp::socket::shutdown_both, ec);
    }
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::set<tcp::socket*> open_;
};

}  // namespace zv::sandbox
