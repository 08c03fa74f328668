// A lock that coroutines may hold across awaits (for the few critical sections
// that span network calls). Waiters are served first come, first served; a
// waiter cancelled while queued gives up without the lock.
#pragma once

#include <memory>
#include <optional>

#include "runtime/io.h"

namespace zv {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  // Waits for the lock; an empty result means the wait was cancelled.
  Task<std::optional<Guard>> lock();
  std::optional<Guard> try_lock();
  void unlock();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zv
