// The permission set: capabilities resolved at build time into (window, origin, command) grants.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"

namespace tessaro::context {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // labels
  std::vector<std::string> origins;   // "tessaro://localhost"
  std::vector<std::string> commands;  // "plugin:window|minimize"
};

std::shared_ptr<const CommandAllowList> make_allow_list(std::vector<Capability> capabilities);

}  // namespace tessaro::context
