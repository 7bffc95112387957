// The end of a start that cannot go on, told to the user.
//
// A program started from the desktop's menu has no terminal: a log record and an exit status alone leave
// the user looking at nothing. So, besides both, a native message dialog names the cause (the file or
// folder concerned and the system's or SQLite's own words) and the process ends once it is closed.
#pragma once

#include <string_view>

namespace tessaro::framework {

// Writes the ERROR record ("fatal", with `message` and `cause`), shows the dialog with `cause` when a display
// is open and this is the main thread, then ends the process with status 101 (as fatal() does).
[[noreturn]] void start_failed(std::string_view message, std::string_view cause);

// The dialog alone (main thread, display open): returns when the user has closed it.
void show_start_failure(std::string_view cause);

}  // namespace tessaro::framework
