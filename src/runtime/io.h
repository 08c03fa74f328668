// Common Asio vocabulary for the coroutine code. Asio and Beast are compiled
// once (asio_impl.cc) rather than in every translation unit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "runtime/error.h"

namespace zv {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

// Completion token for awaited operations that report errors as values:
// `auto [ec, n] = co_await sock.async_read_some(buf, use_nothrow);`
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

inline Error asio_error(const boost::system::error_code& ec) {
  return Error::from(std::error_code(ec));
}

// Sleeps on the current executor; returns false when cancelled.
Task<bool> sleep_for(Duration d);

}  // namespace zv
