// A one-shot signal: once set it stays set, and every present and future wait
// completes. Safe to set from any thread; waits complete on the waiter's
// executor and can be cancelled.
#pragma once

#include <memory>

#include "runtime/io.h"

namespace zv {

class Event {
 public:
  Event();
  void set();
  bool is_set() const;
  // Completes when the event is set; returns false when the wait was cancelled.
  Task<bool> wait() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zv
