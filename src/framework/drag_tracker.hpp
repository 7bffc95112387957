// Files dragged over the web view, turned into the page's "window://drag-*" events.
//
// GTK's drop-target signals arrive as: motion (first), data (the dragged URIs, asked for by the view at the
// first hover), more motions, then either leave, or leave followed at once by drop (GTK raises leave before
// every drop). The tracker holds a leave back until the caller flushes it from an idle callback, so a drop
// is never preceded by a drag-leave. Drags that carry no files produce no events.
#pragma once

#include "framework/internal_only.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/window.hpp"

namespace tessaro::framework {

class DragTracker {
 public:
  struct Emit {
    std::string event;
    nlohmann::json payload;
  };

  std::vector<Emit> motion(PhysicalPosition position);
  std::vector<Emit> data(std::vector<std::string> paths, PhysicalPosition position);
  // Returns true when a flush must be scheduled.
  bool leave();
  std::vector<Emit> flush_leave();
  std::vector<Emit> drop(PhysicalPosition position);

  static std::vector<std::string> paths_from_uri_list(const std::vector<std::string>& uris);

 private:
  void reset();
  bool active_ = false;  // drag-enter has been sent
  bool leave_pending_ = false;
  // After a drop or a leave, data still arriving for that drag is ignored until the pointer moves again.
  bool awaiting_motion_ = false;
  std::vector<std::string> paths_;
};

}  // namespace tessaro::framework
