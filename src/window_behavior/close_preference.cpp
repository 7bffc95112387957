/*
 * Reads and stores what closing the window does, accepting only "exit" and "tray" in both
 * directions.
 */
#include "window_behavior/close_preference.hpp"

namespace tessaro::window_behavior {

Status validate_close_action(std::string_view action) {
  if (action == "exit" || action == "tray") return {};
  return AppError::other("不支持的关闭去向");
}

Result<std::optional<std::string>> close_preference(const AppState& state) {
  auto stored = TRY(state.local_index->get_meta(kCloseActionKey));
  // A missing or unrecognised stored value reads as no preference; only a failed lookup is an
  // error.
  if (!stored || !validate_close_action(*stored).ok()) return std::optional<std::string>();
  return stored;
}

Status set_close_preference(const AppState& state, std::string_view action) {
  TRY(validate_close_action(action));
  return state.local_index->set_meta(kCloseActionKey, action);
}

}  // namespace tessaro::window_behavior
