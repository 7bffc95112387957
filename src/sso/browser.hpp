// Opening an address in the user's default browser.
#pragma once

#include <string>

#include "error/result.hpp"

namespace tessaro::sso {

// Starts the desktop's default handler for https addresses (through GIO) with the address and does not wait
// for the browser. Only https addresses are opened. Failure (no handler, or it could not be started): a
// description for the log.
Result<void, std::string> open_in_default_browser(const std::string& url);

}  // namespace tessaro::sso
