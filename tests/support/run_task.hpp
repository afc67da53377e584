#pragma once
// Runs a coroutine task to its end on an event loop of the calling thread, for tests.
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "util/async.hpp"

namespace velmora::test {

// `make` is called with the loop's executor and returns the task.
template <class Make>
auto run_task(Make make) {
  asio::io_context io;
  using Task = decltype(make(io.get_executor()));
  using T = typename Task::value_type;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace velmora::test
