/*
 * Joins two in-process connection ends without copying into a buffer of its own: a writer
 * publishes a pointer to its bytes and the reader at the other end copies straight from them. Both
 * ends hold the same Shared block, whose single mutex guards the two directions and the closed
 * flags. A write publishes, wakes the readers and waits until its bytes are drained; a read waits
 * for bytes, copies them and wakes the writer when none are left. Closing an end wakes every
 * waiter, which then works out its result from the shared flags.
 */
#include "protocol/mcp/pipe.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>

#include "runtime/wait_queue.h"

namespace zv::mcp {

namespace {

// One direction: the bytes of the writer's pending call, handed over in
// place.
struct Direction {
  // Points into the memory of the writer's caller and is valid only while that write is pending.
  // There is room for one call's bytes, so writes on the same end must not overlap.
  const std::byte* data = nullptr;
  std::size_t left = 0;
  bool write_closed = false;
  TimePoint read_deadline = TimePoint::max(), write_deadline = TimePoint::max();
  detail::WaitQueue readers, writers;
};

struct Shared {
  std::mutex mu;
  bool closed[2] = {false, false};  // by end
  Direction dir[2];

  // Takes the waiters out under mu but completes them after unlocking, because a resumed operation
  // locks mu itself.
  void wake(detail::WaitQueue& q) {
    // Called without mu held.
    std::unique_lock lock(mu);
    auto ops = q.take_all();
    lock.unlock();
    for (auto& op : ops) op->complete({});
  }
};

// Waits until ready() holds (evaluated under mu); false when cancelled.
template <class Ready>
Task<bool> waitReady(std::shared_ptr<Shared> s, detail::WaitQueue* q, Ready ready) {
  auto [ec] = co_await q->async_wait(
      s, s->mu, ready, [] {}, use_nothrow);
  co_return !ec;
}

// The same with a deadline; false on the deadline or cancellation.
template <class Ready>
Task<bool> waitFor(std::shared_ptr<Shared> s, detail::WaitQueue* q, TimePoint deadline, Ready ready) {
  using namespace asio::experimental::awaitable_operators;
  if (deadline == TimePoint::max()) co_return co_await waitReady(s, q, ready);
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  // Whichever finishes first cancels the other. Index 0 is the wait for ready(), index 1 the
  // timer.
  auto r = co_await (waitReady(s, q, ready) || t.async_wait(use_nothrow));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return false;
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(Executor ex, std::shared_ptr<Shared> s, int in, std::string local, std::string remote)
      : ex_(std::move(ex)), s_(std::move(s)), in_(in), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeEnd() override { close(); }

  Executor get_executor() override { return ex_; }

  Task<Result<std::size_t>> read_some(Bytes buf) override {
    // The local copy keeps the shared state alive while the coroutine is suspended, even if this
    // end is destroyed meanwhile.
    auto s = s_;
    auto& d = s->dir[in_];
    if (buf.empty()) co_return std::size_t{0};
    TimePoint deadline;
    {
      std::lock_guard lock(s->mu);
      deadline = d.read_deadline;
    }
    const int me = in_, peer = 1 - in_;
    bool ok = co_await waitFor(s, &d.readers, deadline, [sp = s.get(), dp = &d, me, peer] {
      return sp->closed[me] || sp->closed[peer] || dp->left > 0 || dp->write_closed;
    });
    std::unique_lock lock(s->mu);
    if (s->closed[me]) co_return fail(Error::of(ErrKind::closed));
    // Bytes still pending win over end of stream, deadline and cancellation: those are looked at
    // only when there is nothing to copy.
    if (d.left == 0) {
      // The peer's close reads as the end of its stream.
      if (d.write_closed || s->closed[peer]) co_return fail(Error::of(ErrKind::eof));
      if (!ok && Clock::now() >= d.read_deadline)
        co_return fail(Error("mcp: pipe read deadline exceeded", ErrKind::timeout));
      co_return fail(Error::of(ErrKind::cancelled));
    }
    std::size_t n = std::min(buf.size(), d.left);
    std::memcpy(buf.data(), d.data, n);
    d.data += n;
    d.left -= n;
    // A 100-byte write read with a 40-byte buffer takes reads of 40, 40 and 20; only the last one
    // wakes the writer.
    bool drained = d.left == 0;
    lock.unlock();
    if (drained) s->wake(d.writers);
    co_return n;
  }

  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override {
    auto s = s_;
    auto& d = s->dir[1 - in_];
    for (auto b : bufs) {
      if (b.empty()) continue;
      const int me = in_, peer = 1 - in_;
      TimePoint deadline;
      {
        std::lock_guard lock(s->mu);
        if (s->closed[me]) co_return fail(Error::of(ErrKind::closed));
        if (s->closed[peer])
          co_return fail(Error("mcp: write on a pipe closed by its peer", ErrKind::closed));
        if (d.write_closed) co_return fail(Error("mcp: write on a pipe after close_write", ErrKind::closed));
        // From here the reader may copy from the caller's memory, so this call must not return
        // before the pointer is cleared below.
        d.data = b.data();
        d.left = b.size();
        deadline = d.write_deadline;
      }
      s->wake(d.readers);
      bool ok = co_await waitFor(s, &d.writers, deadline, [sp = s.get(), dp = &d, me, peer] {
        return sp->closed[me] || sp->closed[peer] || dp->left == 0;
      });
      std::unique_lock lock(s->mu);
      // Recorded before left is zeroed, since afterwards a drained write and an abandoned one look
      // the same.
      bool done = d.left == 0;
      // The reader must never see bytes of a call that has returned.
      d.data = nullptr;
      d.left = 0;
      if (s->closed[me]) co_return fail(Error::of(ErrKind::closed));
      // A write whose bytes were all taken succeeds even if the peer closed right afterwards; the
      // next buffer then fails at the check on top of the loop.
      if (!done && s->closed[peer])
        co_return fail(Error("mcp: write on a pipe closed by its peer", ErrKind::closed));
      if (!done) {
        if (!ok && Clock::now() >= d.write_deadline)
          co_return fail(Error("mcp: pipe write deadline exceeded", ErrKind::timeout));
        co_return fail(Error::of(ErrKind::cancelled));
      }
    }
    co_return Result<void>{};
  }

  Task<Result<void>> close_write() override {
    auto s = s_;
    auto& d = s->dir[1 - in_];
    {
      std::lock_guard lock(s->mu);
      if (s->closed[in_]) co_return fail(Error::of(ErrKind::closed));
      d.write_closed = true;
    }
    s->wake(d.readers);
    co_return Result<void>{};
  }

  void close() override {
    std::unique_lock lock(s_->mu);
    // The destructor calls close() too, so a second call has to be harmless.
    if (s_->closed[in_]) return;
    s_->closed[in_] = true;
    std::vector<detail::WaitQueue::OpPtr> ops;
    // Readers and writers of both directions are collected, because one closed flag ends the
    // operations of both ends.
    for (auto& d : s_->dir) {
      for (auto& op : d.readers.take_all()) ops.push_back(op);
      for (auto& op : d.writers.take_all()) ops.push_back(op);
    }
    lock.unlock();
    for (auto& op : ops) op->complete({});
  }

  // Picked up by the next read_some(); a wait already running keeps the timer it started with.
  void set_read_deadline(TimePoint t) override {
    std::lock_guard lock(s_->mu);
    s_->dir[in_].read_deadline = t;
  }
  void set_write_deadline(TimePoint t) override {
    std::lock_guard lock(s_->mu);
    // This end writes into the direction its peer reads, so the write deadline belongs to the
    // opposite index.
    s_->dir[1 - in_].write_deadline = t;
  }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  Executor ex_;
  std::shared_ptr<Shared> s_;
  // Index of the direction this end reads, and also of its own closed flag.
  int in_;
  std::string local_, remote_;
};

}  // namespace

// End 0 reads dir[0] and writes dir[1]; end 1 does the reverse. The addresses are swapped
// likewise, so one end's local address is the other's remote.
std::pair<ConnPtr, ConnPtr> makePipe(Executor ex, std::string near_address, std::string far_address) {
  auto s = std::make_shared<Shared>();
  ConnPtr a = std::make_unique<PipeEnd>(ex, s, 0, near_address, far_address);
  ConnPtr b = std::make_unique<PipeEnd>(ex, s, 1, far_address, near_address);
  return {std::move(a), std::move(b)};
}

}  // namespace zv::mcp
