// Internal: a queue of pending asynchronous waits that another thread can
// complete. Every waiter completes on its own handler's executor, supports
// per-operation cancellation (so it composes with Asio's cancellation and the
// awaitable operators), and keeps its executor's work outstanding while queued.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace zv::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitOp {
  virtual ~WaitOp() = default;
  // Hands the result to the waiter's executor. Called at most once.
  virtual void complete(error_code ec) = 0;
};

template <class Handler>
class WaitOpImpl final : public WaitOp {
 public:
  explicit WaitOpImpl(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), w = std::move(work_), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
};

// The queue itself. `mu` is the owner's mutex: the owner decides, under it,
// whether a wait completes at once or is queued.
class WaitQueue {
 public:
  using OpPtr = std::shared_ptr<WaitOp>;

  // Starts an asynchronous wait. `ready()` is evaluated under `mu`: when it
  // returns true the wait completes at once (with success) and `on_ready()`
  // runs under the lock; otherwise the waiter is queued.
  // `keep` holds the owner alive while a cancellation handler may still run.
  template <class Token, class Ready, class OnReady>
  auto async_wait(std::shared_ptr<void> keep, std::mutex& mu, Ready ready, OnReady on_ready,
                  Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, keep = std::move(keep), &mu, ready = std::move(ready),
         on_ready = std::move(on_ready)](auto handler) mutable {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto op = std::make_shared<WaitOpImpl<H>>(std::move(handler));
          std::unique_lock lock(mu);
          if (ready()) {
            on_ready();
            lock.unlock();
            op->complete({});
            return;
          }
          ops_.push_back(op);
          if (slot.is_connected()) {
            std::weak_ptr<WaitOp> weak = op;
            slot.assign([this, keep, &mu, weak](asio::cancellation_type) {
              std::unique_lock lock(mu);
              auto op = weak.lock();
              if (!op || !remove(op.get())) return;
              lock.unlock();
              op->complete(asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  // Takes every queued waiter out (call under the owner's mutex, complete them
  // after releasing it).
  std::deque<OpPtr> take_all() { return std::exchange(ops_, {}); }
  OpPtr take_one() {
    if (ops_.empty()) return nullptr;
    OpPtr op = std::move(ops_.front());
    ops_.pop_front();
    return op;
  }
  bool empty() const { return ops_.empty(); }

 private:
  bool remove(WaitOp* op) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (it->get() == op) {
        ops_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::deque<OpPtr> ops_;
};

}  // namespace zv::detail
