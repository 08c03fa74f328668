/*
 * Implements cancellation and deadlines as a tree of shared states. An explicit cancel, an expired
 * timer and the end of a parent all go through finish, which records the reason, wakes waiting
 * coroutines and runs callbacks. A child hooks itself to its parent with on_done, so an ending
 * travels down the tree on the thread that caused it. Each state's mutex guards its fields and is
 * released before callbacks run.
 */
#include "runtime/context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/wait_queue.h"

namespace zv {

namespace {

// Deadline timers of all contexts run on one small thread of their own, so a
// deadline needs no executor from its creator.
asio::io_context& timer_service() {
  static auto* ioc = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      // The guard keeps run() from returning while no timer is pending.
      auto guard = asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *ioc;
}

}  // namespace

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  bool done = false;
  bool cancellable = true;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  detail::WaitQueue waiters;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 0;
  Registration parent_reg;  // unregisters from the parent when this state dies
  std::unique_ptr<asio::steady_timer> timer;

  ~State() {
    if (timer) {
      // The timer lives on the timer thread; cancel it there.
      asio::post(timer_service(), [t = std::move(timer)] { t->cancel(); });
    }
  }

  // The first ending wins: a timer that fires after a cancel returns at the done check, and err
  // stays cancelled. Waiters and callbacks are moved out under the lock but run without it,
  // because a child's callback locks this same mutex to read err.
  void finish(ErrKind why) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = Error::of(why);
    auto ops = waiters.take_all();
    auto cbs = std::exchange(callbacks, {});
    lock.unlock();
    for (auto& op : ops) op->complete({});
    for (auto& [id, cb] : cbs) cb();
  }
};

struct Context::Registration::Impl {
  // Weak, so holding a registration does not keep the context's state alive.
  std::weak_ptr<State> state;
  std::uint64_t id;
};

Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(impl_->id);
  }
}

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::child() const {
  auto c = std::make_shared<State>();
  {
    // Scoped, because on_done below takes the same mutex.
    std::lock_guard lock(s_->mu);
    c->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = c;
  // Weak references, so the parent's callback list does not keep the child alive. If the parent
  // has already ended, on_done runs this at once and child() returns an ended context.
  c->parent_reg = on_done([weak, parent = std::weak_ptr<State>(s_)] {
    auto s = weak.lock();
    auto p = parent.lock();
    if (!s) return;
    ErrKind why = ErrKind::cancelled;
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->err && p->err->kind() == ErrKind::deadline) why = ErrKind::deadline;
    }
    s->finish(why);
  });
  return Context(c);
}

Context Context::with_deadline(TimePoint deadline) const {
  Context c = child();
  {
    std::lock_guard lock(c.s_->mu);
    if (c.s_->done) return c;
    // With a parent due in 5 s, asking for 10 s keeps 5 and arms no new timer; asking for 2 s sets
    // its own.
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // parent's is sooner
    c.s_->deadline = deadline;
  }
  // Ended here rather than by the timer thread, so the caller sees done() as soon as this returns.
  if (deadline <= Clock::now()) {
    c.s_->finish(ErrKind::deadline);
    return c;
  }
  auto timer = std::make_unique<asio::steady_timer>(timer_service(), deadline);
  timer->async_wait([weak = std::weak_ptr<State>(c.s_)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->finish(ErrKind::deadline);
  });
  std::lock_guard lock(c.s_->mu);
  c.s_->timer = std::move(timer);
  return c;
}

void Context::cancel() const {
  if (s_->cancellable) s_->finish(ErrKind::cancelled);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Task<bool> Context::wait() const {
  // The coroutine's own reference keeps the state and its queue alive while suspended.
  auto s = s_;
  auto [ec] = co_await s->waiters.async_wait(
      s, s->mu, [&s] { return s->done; }, [] {}, use_nothrow);
  co_return !ec;
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  Registration reg;
  std::unique_lock lock(s_->mu);
  if (s_->done) {
    // fn may lock this state again, as the callback from child() does, so the mutex is released
    // first.
    lock.unlock();
    fn();
    return reg;
  }
  if (!s_->cancellable) return reg;  // the root never ends
  std::uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{s_, id});
  return reg;
}

Task<bool> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec;
}

Task<WaitOutcome> wait_any(const Context& ctx, const Event* ev, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  // When the context has ended and the event is set too, cancellation is reported.
  if (ctx.done()) co_return WaitOutcome::cancelled;
  if (ev && ev->is_set()) co_return WaitOutcome::signalled;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  if (ev) {
    // The index follows operand order: 0 event, 1 timer, 2 context. The first to finish cancels
    // the others.
    auto r = co_await (ev->wait() || t.async_wait(use_nothrow) || ctx.wait());
    if (r.index() == 0) co_return WaitOutcome::signalled;
    if (r.index() == 1) co_return WaitOutcome::elapsed;
    co_return WaitOutcome::cancelled;
  }
  auto r = co_await (t.async_wait(use_nothrow) || ctx.wait());
  co_return r.index() == 0 ? WaitOutcome::elapsed : WaitOutcome::cancelled;
}

}  // namespace zv
