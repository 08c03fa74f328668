// A cancellable context with an optional deadline and children, the owner's
// handle for stopping the work it started. Cancelling a context cancels every
// context derived from it. Contexts are cheap handles; copies share the state.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "runtime/event.h"
#include "runtime/io.h"

namespace zv {

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();

  Context child() const;
  Context with_deadline(TimePoint deadline) const;
  Context with_timeout(Duration d) const { return with_deadline(Clock::now() + d); }

  // Cancels this context and everything derived from it. The root ignores it.
  void cancel() const;
  bool done() const;
  // Why the context ended ("context canceled" or "context deadline exceeded"),
  // or nothing while it is live.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;

  // Completes when the context ends; false when this wait was cancelled.
  Task<bool> wait() const;

  // Runs fn once when the context ends (at once when it already has), on the
  // thread that ends it. Dropping the registration unregisters fn.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs op until it finishes or ctx ends, whichever is first; in the second case
// the operation is cancelled and the context's error returned.
template <class T>
Task<Result<T>> with_context(const Context& ctx, Task<Result<T>> op);

// Waits for the first of: the event (may be null), the duration, or the end of
// the context.
enum class WaitOutcome { signalled, elapsed, cancelled };
Task<WaitOutcome> wait_any(const Context& ctx, const Event* ev, Duration d);

}  // namespace zv

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zv {

template <class T>
Task<Result<T>> with_context(const Context& ctx, Task<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.err()) co_return fail(*e);
  auto r = co_await (std::move(op) || ctx.wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (auto e = ctx.err()) co_return fail(*e);
  co_return fail(Error::of(ErrKind::cancelled));
}

}  // namespace zv
