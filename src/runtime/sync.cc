/*
 * Implements the one-shot event and the coroutine mutex on the same pattern: shared state with a
 * flag and a queue of waiters, guarded by a plain mutex. Waiters are taken off the queue under
 * that mutex and completed after it is released, so a completion can use the same object again.
 */
#include <mutex>

#include "runtime/async_mutex.h"
#include "runtime/event.h"
#include "runtime/wait_queue.h"

namespace zv {

struct Event::State {
  mutable std::mutex mu;
  bool set = false;
  mutable detail::WaitQueue waiters;
};

Event::Event() : s_(std::make_shared<State>()) {}

void Event::set() {
  std::unique_lock lock(s_->mu);
  if (s_->set) return;
  s_->set = true;
  auto ops = s_->waiters.take_all();
  lock.unlock();
  for (auto& op : ops) op->complete({});
}

bool Event::is_set() const {
  std::lock_guard lock(s_->mu);
  return s_->set;
}

Task<bool> Event::wait() const {
  // The copy in the coroutine frame keeps the state alive while the wait is suspended, even if the
  // Event is destroyed.
  auto s = s_;
  auto [ec] = co_await s->waiters.async_wait(
      s, s->mu, [&s] { return s->set; }, [] {}, use_nothrow);
  co_return !ec;
}

struct AsyncMutex::State {
  std::mutex mu;
  bool locked = false;
  detail::WaitQueue waiters;
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto s = s_;
  auto [ec] = co_await s->waiters.async_wait(
      s, s->mu, [&s] { return !s->locked; }, [&s] { s->locked = true; }, use_nothrow);
  if (ec) co_return std::nullopt;
  // A waiter woken by unlock() received the lock as a hand-over.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(s_->mu);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(s_->mu);
  // While a waiter exists, locked stays true throughout the hand-over, so a try_lock() arriving in
  // between fails and cannot overtake it.
  auto next = s_->waiters.take_one();
  if (!next) {
    s_->locked = false;
    return;
  }
  lock.unlock();
  // The lock passes straight to the next waiter and stays held.
  next->complete({});
}

}  // namespace zv
