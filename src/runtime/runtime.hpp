// The async run time: a worker pool for tasks (C++20 coroutines on standalone Asio), a separate blocking
// pool for file work, timers, and "first of several" waits.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tessaro::rt {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::thread_pool::executor_type;

// The process's pools, created on first use and stopped by shutdown().
asio::thread_pool& workers();
asio::thread_pool& blocking_pool();
Executor worker_executor();
// Stops both pools and joins their threads; tasks still parked are dropped.
void shutdown();

// A fresh strand of the worker pool. Every task runs on its own strand, so the branches of its `||` waits
// and the cancellations between them never run on two threads at once.
asio::strand<Executor> task_executor();

// Runs a task on the worker pool and forgets it. An exception escaping the task is logged, not rethrown.
void spawn(Task<void> task);

// Runs a task on the worker pool and hands its result (or the exception that ended it) to `done`.
template <class T, class Done>
void spawn(Task<T> task, Done done) {
  asio::co_spawn(task_executor(), std::move(task), std::move(done));
}

// Runs `fn` on the blocking pool and resumes the caller with its result on the caller's executor.
template <class Fn>
auto run_blocking(Fn fn) -> Task<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  // NOTE: the job is a named variable: g++ 12 destroys a closure built inside a co_await expression twice.
  auto job = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
}

// Waits for the duration on the caller's executor. Cancellable.
Task<void> sleep(std::chrono::steady_clock::duration duration);

// Blocks the calling (non-pool) thread until the task on the worker pool finishes; for tests and start-up.
template <class T>
T block_on(Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(task_executor(), std::move(task), [&promise](std::exception_ptr e, auto... value) {
    if (e) promise.set_exception(e);
    else promise.set_value(std::move(value)...);
  });
  return future.get();
}

}  // namespace tessaro::rt

namespace tessaro {
// "First of several": `a || b` starts both and finishes with the first to complete (the other is cancelled),
// giving std::variant<A, B>. Callers that need a fixed order (e.g. a cancel signal before data) check the
// already-ready conditions themselves before racing. Visible to all code in namespace tessaro.
using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;
}  // namespace tessaro
