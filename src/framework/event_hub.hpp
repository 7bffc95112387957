// Internal: the event hub behind AppHandle::emit and listen. It lives on the main thread; see events.hpp
// for what is delivered when.
#pragma once

#include "framework/internal_only.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/events.hpp"

namespace tessaro::framework {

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
