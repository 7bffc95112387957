// The command dispatcher: the program's 39 commands by exact name, each run inline on the main thread or as
// a task of the run time, its arguments taken with the framework's strict rules, its answer JSON, raw bytes
// or null, its failure the display text of an AppError.
#pragma once

#include <span>
#include <string_view>

#include "framework/ipc.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::app {

// The framework's invoke handler: false for a name outside the table.
bool invoke_handler(const framework::AppHandle& app, framework::InvokeRequest& request,
                    framework::Responder& responder);

// Runs a command's task detached. An exception escaping it rejects the call with the generic text of a failed
// command and an ERROR record, as for a handler that throws: the page never waits on a task that died.
void spawn_command_task(std::string command, rt::Task<void> task, framework::Responder responder);

// The 39 names, in the order of the command table.
std::span<const std::string_view> command_names();

}  // namespace tessaro::app
