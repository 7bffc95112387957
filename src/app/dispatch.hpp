// The command dispatcher: the program's 39 commands by exact name, each run inline on the main thread or as
// a task of the run time, its arguments taken with the framework's strict rules, its answer JSON, raw bytes
// or null, its failure the display text of an AppError.
#pragma once

#include <span>
#include <string_view>

#include "framework/ipc.hpp"

namespace tessaro::app {

// The framework's invoke handler: false for a name outside the table.
bool invoke_handler(const framework::AppHandle& app, framework::InvokeRequest& request,
                    framework::Responder& responder);

// The 39 names, in the order of the command table.
std::span<const std::string_view> command_names();

}  // namespace tessaro::app
