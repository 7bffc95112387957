/*
 * Follows one drag at a time and returns the events the caller has to send, in order; an empty
 * list means there is nothing to tell the page. data opens the drag, motion reports on it, and
 * drop or flush_leave ends it through reset.
 */
#include "framework/drag_tracker.hpp"

#include "framework/media_route.hpp"

namespace tessaro::framework {
namespace {
nlohmann::json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
}  // namespace

void DragTracker::reset() {
  active_ = false;
  leave_pending_ = false;
  awaiting_motion_ = true;
  paths_.clear();
}

std::vector<DragTracker::Emit> DragTracker::motion(PhysicalPosition position) {
  std::vector<Emit> out;
  awaiting_motion_ = false;
  if (leave_pending_) leave_pending_ = false;  // left and came back before the flush: still the same drag
  if (active_) out.push_back({"window://drag-over", {{"position", position_json(position)}}});
  return out;
}

std::vector<DragTracker::Emit> DragTracker::data(std::vector<std::string> paths, PhysicalPosition position) {
  std::vector<Emit> out;
  // An empty list does not start a drag, which keeps drags without files silent.
  if (paths.empty() || awaiting_motion_) return out;
  if (!active_) {
    active_ = true;
    paths_ = paths;
    out.push_back({"window://drag-enter", {{"paths", paths_}, {"position", position_json(position)}}});
  } else {
    // Data that arrives again during a drag sends no second drag-enter; it only replaces the paths
    // that drop will report.
    paths_ = std::move(paths);
  }
  return out;
}

bool DragTracker::leave() {
  if (!active_) return false;
  leave_pending_ = true;
  return true;
}

// Does nothing when a motion has withdrawn the leave or a drop has already reset the state, so a
// flush scheduled earlier may still run.
std::vector<DragTracker::Emit> DragTracker::flush_leave() {
  std::vector<Emit> out;
  if (leave_pending_ && active_) {
    out.push_back({"window://drag-leave", nullptr});
    reset();
  }
  return out;
}

std::vector<DragTracker::Emit> DragTracker::drop(PhysicalPosition position) {
  std::vector<Emit> out;
  if (active_) out.push_back({"window://drag-drop", {{"paths", paths_}, {"position", position_json(position)}}});
  reset();
  return out;
}

std::vector<std::string> DragTracker::paths_from_uri_list(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    // Local files only: "file:///abs/path" or "file://localhost/abs/path", percent-encoded.
    std::string_view rest = uri;
    if (rest.starts_with("file://localhost/")) rest.remove_prefix(16);
    else if (rest.starts_with("file:///")) rest.remove_prefix(7);
    else continue;
    // A bare ? or # would begin a query or fragment; in a file name they come encoded as %3F and
    // %23.
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) continue;
    auto decoded = percent_decode(rest);
    if (decoded && !decoded->empty()) paths.push_back(std::move(*decoded));
  }
  return paths;
}

}  // namespace tessaro::framework
