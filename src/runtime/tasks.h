// The owner of a set of background tasks. Every task gets the group's context
// and is bound to a cancellation signal, so stop() ends both the tasks that
// watch the context and those blocked in an Asio operation; join() waits until
// all have returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/context.h"
#include "runtime/io.h"

namespace zv {

class TaskGroup {
 public:
  explicit TaskGroup(Executor ex, Context parent = Context::background());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops and joins; must then not run on the group's executor thread.
  ~TaskGroup();

  // Starts fn(ctx) on the group's executor. After stop() nothing starts.
  void spawn(std::function<Task<void>(Context)> fn);

  const Context& context() const { return ctx_; }
  const Executor& executor() const { return ex_; }

  // Asks every task to end. Safe from any thread; does not wait.
  void stop();
  // Blocks until every task has returned. Never call it on the executor's
  // own thread (that thread must run the tasks to their end).
  void join();
  // Waits on the executor for every task to return.
  Task<void> async_join();
  std::size_t running() const;

 private:
  struct Shared;
  Executor ex_;
  Context ctx_;
  std::shared_ptr<Shared> sh_;
};

}  // namespace zv
