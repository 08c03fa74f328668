// The process log: one line per message on standard error, each beginning with
// the local date and time to the second ("2026/12/16 07:26:53 ").
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/format.h"

namespace zv {

// A log function handed to components that log on the process log's behalf.
using LogFn = std::function<void(const std::string&)>;

void log_line(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  log_line(format(fmt, args...));
}

// The process log as a LogFn.
LogFn process_log();

// Tests capture the log: every line (without the timestamp) also goes to the
// sink while one is installed. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink set_log_sink(LogSink sink);

// The timestamp prefix for a time, as the log writes it.
std::string log_timestamp(std::time_t t);

}  // namespace zv
