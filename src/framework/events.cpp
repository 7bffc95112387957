/*
 * Passes each event to the native listeners of its name and to the page when the page listens to
 * it. An event the page cannot take yet waits in a queue per name, if its name allows that, until
 * page_listen drains the queue. One mutex guards all the state, and listeners and the sink are
 * called on copies after it is released.
 */
#include "framework/event_hub.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace tessaro::framework {

void EventHub::set_page_sink(PageSink sink) {
  std::lock_guard lock(mutex_);
  page_sink_ = std::move(sink);
}

void EventHub::emit(Event event) {
  std::vector<NativeListener> natives;
  PageSink sink;
  bool to_page = false;
  {
    // The listeners are copied under the lock, so one that is removed while this event is being
    // delivered may still be called for it.
    std::lock_guard lock(mutex_);
    for (const auto& n : natives_)
      if (n.name == event.name) natives.push_back(n.listener);
    auto it = page_listeners_.find(event.name);
    to_page = it != page_listeners_.end() && !it->second.empty() && page_sink_;
    if (to_page) {
      sink = page_sink_;
    } else if (queueable(event.name)) {
      auto& q = queue_[event.name];
      // At 256 waiting payloads the oldest makes room, so the newest 256 are kept.
      if (q.size() >= kQueueLimit) {
        q.pop_front();
        log::debug(log::target::framework, "event queue full, oldest event dropped", {{"event", event.name}});
      }
      q.push_back(event.payload_json);
    } else {
      log::debug(log::target::framework, "event not delivered: the page does not listen to it",
                 {{"event", event.name}});
    }
  }
  // Called without the lock: a listener may emit or listen itself.
  for (const auto& listener : natives) listener(event);
  if (to_page) sink(event);
}

void EventHub::page_listen(const std::string& name, std::uint64_t page_listener_id) {
  std::deque<std::string> pending;
  PageSink sink;
  {
    std::lock_guard lock(mutex_);
    auto& ids = page_listeners_[name];
    bool first = ids.empty();
    ids.insert(page_listener_id);
    // Only the first listener of a name drains its queue, and only once a sink is set; until then
    // the payloads stay where they are.
    if (first && page_sink_) {
      auto it = queue_.find(name);
      if (it != queue_.end()) {
        pending.swap(it->second);
        queue_.erase(it);
      }
      sink = page_sink_;
    }
  }
  // Sent in the order they were emitted. pending is filled only together with sink, so an empty
  // sink is never called.
  for (auto& payload : pending) sink(Event{name, std::move(payload)});
}

void EventHub::page_unlisten(const std::string& name, std::uint64_t page_listener_id) {
  std::lock_guard lock(mutex_);
  auto it = page_listeners_.find(name);
  if (it == page_listeners_.end()) return;
  it->second.erase(page_listener_id);
  if (it->second.empty()) page_listeners_.erase(it);
}

// Forgets the page's listeners and the waiting events, but keeps the native listeners and the
// sink.
void EventHub::page_reset() {
  std::lock_guard lock(mutex_);
  page_listeners_.clear();
  queue_.clear();
}

bool EventHub::queueable(std::string_view name) { return name.find("://") == std::string_view::npos; }

bool EventHub::page_listens(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = page_listeners_.find(name);
  return it != page_listeners_.end() && !it->second.empty();
}

ListenerId EventHub::listen(std::string name, NativeListener listener) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not handed out again after unlisten.
  auto id = next_id_++;
  natives_.push_back(Native{id, std::move(name), std::move(listener)});
  return id;
}

void EventHub::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(natives_, [id](const Native& n) { return n.id == id; });
}

std::size_t EventHub::queued(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = queue_.find(name);
  return it == queue_.end() ? 0 : it->second.size();
}

}  // namespace tessaro::framework
