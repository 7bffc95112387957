// The permission set: capabilities resolved at build time into (window, origin, command) grants and a
// file-system scope over the application's folders.
#pragma once

#include <filesystem>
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
  // Scope patterns: a folder variable ($APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG) alone, or
  // followed by "/" and a glob where "**" crosses folders and "*" and "?" do not.
  std::vector<std::string> fs_allow, fs_deny;
};

// The application's folders for the scope variables, named after the identifier.
struct AppFolders {
  std::filesystem::path config, data, local_data, cache, log;
  // XDG base folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, each defaulting under $HOME);
  // the log folder is "logs" inside the data folder.
  static AppFolders for_identifier(std::string_view identifier);
};

std::shared_ptr<const CommandAllowList> make_allow_list(std::vector<Capability> capabilities, AppFolders folders);

}  // namespace tessaro::context
