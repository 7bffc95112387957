// The user's choice for closing the window, kept in app_meta under window_close_action.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "state/app_state.hpp"

namespace tessaro::window_behavior {

inline constexpr std::string_view kCloseActionKey = "window_close_action";

// Exactly "exit" or "tray", compared character for character; else Other "不支持的关闭去向".
Status validate_close_action(std::string_view action);

// The command: the stored choice, or none when no row is stored or the stored value is not a valid
// choice (the row is then left as it is). A database failure rejects.
Result<std::optional<std::string>> close_preference(const AppState& state);

// The command: validates before touching the database, then stores the choice.
Status set_close_preference(const AppState& state, std::string_view action);

}  // namespace tessaro::window_behavior
