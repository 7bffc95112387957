#include "framework/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tessaro::framework::main_thread {
namespace {

std::atomic<std::thread::id> main_id{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_current_thread() { main_id.store(std::this_thread::get_id()); }

bool is_current() { return main_id.load() == std::this_thread::get_id(); }

void post(std::function<void()> work) {
  // NOTE: an idle source at default priority: sources of equal priority run in the order they were added,
  // so work posted from one thread runs in order (events reach the page in the order they were emitted).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), destroy);
}

void run_or_post(std::function<void()> work) {
  if (is_current()) work();
  else post(std::move(work));
}

}  // namespace tessaro::framework::main_thread
