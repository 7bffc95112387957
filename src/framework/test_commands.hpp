// Commands for the whole-program tests, compiled only into automation builds (TESSARO_AUTOMATION) and
// answered only when the program was started with --automation. Release builds carry none of this.
#pragma once

#include "framework/app.hpp"

namespace tessaro::framework::testing {

// Handles the "__test_*" commands; false for any other name.
bool handle_test_command(const AppHandle& app, InvokeRequest& request, Responder& responder);

}  // namespace tessaro::framework::testing
