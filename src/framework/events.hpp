// Events: named, JSON payloads, to the page's listeners and to native listeners (AppHandle::emit, listen).
//
// Delivered on the main thread, in emit order. Native listeners are called for every event of their name.
// The page gets an event only while it has a listener for that name.
//
// The program's own events ("download-progress", "updater-state") emitted before the current document
// listens to their name wait for its first listener (bounded per name: the oldest are dropped): they report
// state, and a page that has just loaded would otherwise miss the first reports. Events the framework raises
// itself (names with "://": window drops, drag state, focus, size, close requests, deep links) describe a
// moment and are never kept: a drop on a page that does not take drops must not reach a page opened later.
// A new document starts with no listeners and an empty queue: nothing crosses a reload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tessaro::framework {

struct Event {
  std::string name;
  std::string payload_json;  // the payload, JSON-encoded ("null" for none)
};

using NativeListener = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

}  // namespace tessaro::framework
