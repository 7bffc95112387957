// The dialog plugin's arguments, read and checked without GTK (so they are tested without a display).
#pragma once

#include "framework/internal_only.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/args.hpp"

namespace tessaro::framework {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // shell globs, case-insensitive for letters ("*.[pP][dD][fF]")
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error"
};

ArgResult<OpenDialogOptions> open_dialog_options(const InvokeRequest& request);
ArgResult<SaveDialogOptions> save_dialog_options(const InvokeRequest& request);
ArgResult<MessageDialogOptions> message_dialog_options(const InvokeRequest& request);

// A glob for one extension ("pdf", ".PDF", "*"); nothing for an extension that is not a plain word.
std::optional<std::string> extension_pattern(std::string_view extension);

// Where a save dialog starts: the folder to show and the suggested name, reduced to a bare file name (no
// folders, never "." or ".."). `is_folder` tells whether a path names an existing folder.
struct SaveStart {
  std::optional<std::string> folder;
  std::optional<std::string> name;
};
SaveStart save_start(std::string_view default_path, const std::function<bool(const std::string&)>& is_folder);

}  // namespace tessaro::framework
