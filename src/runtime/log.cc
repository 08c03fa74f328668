/*
 * Writes timestamped lines to standard error and copies each message to an optional sink. One
 * mutex covers both the writing and the sink pointer, so lines and sink calls come in the same
 * order.
 */
#include "runtime/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace zv {

namespace {
std::mutex g_log_mu;
LogSink g_sink;
}  // namespace

std::string log_timestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void log_line(std::string_view message) {
  std::string line = log_timestamp(std::time(nullptr));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(g_log_mu);
  // One write per line so that lines of concurrent writers never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // The sink runs with g_log_mu held, so it must not log or replace the sink itself: the mutex is
  // not recursive.
  if (g_sink) g_sink(message);
}

LogFn process_log() {
  return [](const std::string& m) { log_line(m); };
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(g_log_mu);
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace zv
