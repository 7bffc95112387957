#include "runtime/runtime.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace tessaro::rt {
namespace {

std::once_flag pools_once;
std::unique_ptr<asio::thread_pool> worker_pool;
std::unique_ptr<asio::thread_pool> blocking;

void create_pools() {
  // NOTE: at least 4 workers so a few long transfers never starve command answers on small machines.
  auto workers_count = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  worker_pool = std::make_unique<asio::thread_pool>(workers_count);
  // NOTE: file work blocks a thread for its whole duration: three hashes, several part reads and scans
  // must run side by side.
  blocking = std::make_unique<asio::thread_pool>(16);
}

}  // namespace

asio::thread_pool& workers() {
  std::call_once(pools_once, create_pools);
  return *worker_pool;
}

asio::thread_pool& blocking_pool() {
  std::call_once(pools_once, create_pools);
  return *blocking;
}

Executor worker_executor() { return workers().get_executor(); }

asio::strand<Executor> task_executor() { return asio::make_strand(worker_executor()); }

void shutdown() {
  std::call_once(pools_once, create_pools);
  worker_pool->stop();
  blocking->stop();
  worker_pool->join();
  blocking->join();
}

void spawn(Task<void> task) {
  asio::co_spawn(task_executor(), std::move(task), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn(log::target::app, "后台任务异常结束", {{"error", ex.what()}});
    } catch (...) {
      log::warn(log::target::app, "后台任务异常结束");
    }
  });
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tessaro::rt
