// Opening an address in the user's default browser.
#pragma once

#include <string>

#include "error/result.hpp"

namespace tessaro::sso {

// Starts `xdg-open URL` (found on PATH) without a shell and does not wait for the browser; the child is
// reaped in the background. Only https addresses are opened. Failure: a description for the log.
Result<void, std::string> open_in_default_browser(const std::string& url);

}  // namespace tessaro::sso
