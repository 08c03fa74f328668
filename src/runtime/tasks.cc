/*
 * Runs a group of coroutines on one executor and tracks them until the last one ends. spawn counts
 * a task at once and posts its start; the completion handler removes its signal, lowers the count
 * and wakes the joiners at zero. stop sets a flag, cancels the context and posts the emission of
 * the signals. The posted functions hold the shared state themselves, so it can outlive the group
 * object.
 */
#include "runtime/tasks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/log.h"

namespace zv {

struct TaskGroup::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::uint64_t next_id = 0;
  // Signals are only touched on the executor: created in spawn's posted
  // function and emitted by stop's posted function.
  std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> signals;
  std::size_t running = 0;
  Event idle_event;  // replaced whenever the group becomes busy again
};

TaskGroup::TaskGroup(Executor ex, Context parent)
    : ex_(std::move(ex)), ctx_(parent.child()), sh_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  stop();
  join();
}

void TaskGroup::spawn(std::function<Task<void>(Context)> fn) {
  std::uint64_t id;
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->stopped) return;
    id = sh_->next_id++;
    // The count rises before the start is posted, so a join() right after spawn() also waits for a
    // task that has not begun. Going from 0 to 1 needs a fresh event, since a set one cannot be
    // reset.
    if (sh_->running++ == 0) sh_->idle_event = Event();
  }
  asio::post(ex_, [sh = sh_, ex = ex_, ctx = ctx_, fn = std::move(fn), id]() mutable {
    auto sig = std::make_unique<asio::cancellation_signal>();
    auto slot = sig->slot();
    bool stopped;
    {
      std::lock_guard lock(sh->mu);
      // Reading the flag and adding the signal under one lock leaves no gap: either stop() is
      // noticed here, or its posted function finds this signal in the map.
      stopped = sh->stopped;
      sh->signals.emplace(id, std::move(sig));
    }
    auto done = [sh, id](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          // An aborted operation is the normal result of stop() and is not logged.
          if (se.code() != asio::error::operation_aborted)
            logf("task ended with error: %s", se.what());
        } catch (const std::exception& ex) {
          logf("task ended with exception: %s", ex.what());
        }
      }
      std::unique_lock lock(sh->mu);
      sh->signals.erase(id);
      if (--sh->running == 0) {
        // The event is copied under the lock because a spawn() after the unlock may replace
        // sh->idle_event, while the waiters of this busy period hold the old one.
        Event idle = sh->idle_event;
        lock.unlock();
        idle.set();
        std::lock_guard relock(sh->mu);
        sh->cv.notify_all();
      }
    };
    if (stopped) {
      // The group stopped before the task began: it never runs.
      done(nullptr);
      return;
    }
    // The frame owns fn: a coroutine lambda's captures live in its closure,
    // which must outlive the coroutine.
    auto owner = [](std::function<Task<void>(Context)> f, Context c) -> Task<void> {
      co_await f(std::move(c));
    };
    asio::co_spawn(ex, owner(std::move(fn), std::move(ctx)),
                   asio::bind_cancellation_slot(slot, std::move(done)));
  });
}

// Repeated calls return early, so the destructor may follow an explicit stop().
void TaskGroup::stop() {
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->stopped) return;
    sh_->stopped = true;
  }
  ctx_.cancel();
  asio::post(ex_, [sh = sh_] {
    std::vector<asio::cancellation_signal*> sigs;
    {
      std::lock_guard lock(sh->mu);
      for (auto& [id, s] : sh->signals) sigs.push_back(s.get());
    }
    for (auto* s : sigs) s->emit(asio::cancellation_type::terminal);
  });
}

void TaskGroup::join() {
  std::unique_lock lock(sh_->mu);
  sh_->cv.wait(lock, [&] { return sh_->running == 0; });
}

Task<void> TaskGroup::async_join() {
  Event idle;
  {
    std::lock_guard lock(sh_->mu);
    // An idle group returns at once; its initial event was never set, and waiting on it would not
    // end.
    if (sh_->running == 0) co_return;
    idle = sh_->idle_event;
  }
  co_await idle.wait();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(sh_->mu);
  return sh_->running;
}

}  // namespace zv
