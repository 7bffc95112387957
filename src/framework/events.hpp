// Events: named, JSON payloads, to the page's listeners and to native listeners.
//
// The hub lives on the main thread. Native listeners are called at once. The page gets an event only
// while it has a listener for that name.
//
// The program's own events ("download-progress", "updater-state") emitted before the current document
// listens to their name wait for its first listener (bounded per name: the oldest are dropped): they report
// state, and a page that has just loaded would otherwise miss the first reports. Events the framework raises
// itself (names with "://": window drops, drag state, focus, size, close requests, deep links) describe a
// moment and are never kept: a drop on a page that does not take drops must not reach a page opened later.
// A new document starts with no listeners and an empty queue: nothing crosses a reload.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::framework {

struct Event {
  std::string name;
  std::string payload_json;  // the payload, JSON-encoded ("null" for none)
};

using NativeListener = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

class EventHub {
 public:
  // Hands one event to the page (main thread). The framework's web view supplies it.
  using PageSink = std::function<void(const Event&)>;
  static constexpr std::size_t kQueueLimit = 256;

  void set_page_sink(PageSink sink);

  // Main thread.
  void emit(Event event);

  // The page's listeners, as its bridge registers them (main thread).
  void page_listen(const std::string& name, std::uint64_t page_listener_id);
  void page_unlisten(const std::string& name, std::uint64_t page_listener_id);
  void page_reset();
  bool page_listens(std::string_view name) const;

  // Native listeners (any thread); called on the main thread.
  ListenerId listen(std::string name, NativeListener listener);
  void unlisten(ListenerId id);

  std::size_t queued(std::string_view name) const;
  // Whether events of this name may wait for a listener (the program's own events only).
  static bool queueable(std::string_view name);

 private:
  mutable std::mutex mutex_;
  PageSink page_sink_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> page_listeners_;
  std::map<std::string, std::deque<std::string>, std::less<>> queue_;
  struct Native {
    ListenerId id;
    std::string name;
    NativeListener listener;
  };
  std::vector<Native> natives_;
  ListenerId next_id_ = 1;
};

}  // namespace tessaro::framework
