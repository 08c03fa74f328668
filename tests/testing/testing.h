// Helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io.h"

namespace zv::testing {

// Runs a coroutine on a fresh io_context until it finishes and returns its
// result. Fails the test when it has not finished within `limit`.
template <class T>
T run(std::function<Task<T>()> make, Duration limit = std::chrono::seconds(30));

// A temporary folder removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

// Sends a raw request to addr and returns everything the server sends back
// until it closes the connection (at most 5 seconds); empty when the dial
// fails.
Task<std::string> raw_exchange(std::string addr, std::string request);

// Where the build put the programs (the ZV_BUILD_DIR environment variable
// set by CTest, or the compiled-in default).
std::filesystem::path build_dir();
std::filesystem::path source_dir();

// Lines logged by the code under test, kept for checks. The callback shares
// the lines, so it stays valid after the capture is gone.
class LogCapture {
 public:
  // Converts to any log callback that takes a string.
  auto fn() const {
    return [s = s_](const auto& line) {
      std::lock_guard lock(s->mu);
      s->lines.emplace_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(s_->mu);
    return s_->lines;
  }
  bool has(std::string_view part) const {
    std::lock_guard lock(s_->mu);
    for (const auto& l : s_->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace zv::testing

#include <gtest/gtest.h>

#include <optional>

namespace zv::testing {

template <class T>
T run(std::function<Task<T>()> make, Duration limit) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(ioc, make(), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  ioc.run_for(limit);
  if (err) std::rethrow_exception(err);
  if (!out) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
  return std::move(*out);
}

template <>
inline void run<void>(std::function<Task<void>()> make, Duration limit) {
  asio::io_context ioc;
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(ioc, make(), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  ioc.run_for(limit);
  if (err) std::rethrow_exception(err);
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
}

}  // namespace zv::testing

// ASSERT_* returns from the function, which a coroutine cannot do: inside a
// Task<void> test body use these instead.
#define CO_ASSERT_TRUE(cond)                                 \
  do {                                                       \
    if (!(cond)) {                                           \
      ADD_FAILURE() << "assertion failed: " << #cond;        \
      co_return;                                             \
    }                                                        \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
