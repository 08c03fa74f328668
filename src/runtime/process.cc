/*
 * Answers which user id the process acts as, letting an override replace the real one; the
 * environment is consulted once, on the first query, unless set_euid_override came earlier.
 */
#include "runtime/process.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace zv {

namespace {
std::atomic<long long> g_override{-2};  // -2: not read yet, -1: none

long long from_env() {
  const char* v = std::getenv("ZORVANE_TEST_EUID");
  if (!v || !*v) return -1;
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}
}  // namespace

uid_t effective_uid() {
  long long o = g_override.load();
  if (o == -2) {
    o = from_env();
    g_override.store(o);
  }
  return o >= 0 ? static_cast<uid_t>(o) : ::geteuid();
}

void set_euid_override(std::optional<uid_t> uid) {
  // Clearing stores -1, not -2, so the environment variable is not read again.
  g_override.store(uid ? static_cast<long long>(*uid) : -1);
}

}  // namespace zv
