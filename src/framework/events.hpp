// Events: named, JSON payloads, to the page's listeners and to native listeners.
//
// The hub lives on the main thread. Native listeners are called at once. The page gets an event only
// while it has a listener for that name; an event emitted before the page listens to its name is queued
// and delivered when the first listener for it registers (bounded per name: the oldest are dropped).
// A new document starts with no listeners; the queue survives it.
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
