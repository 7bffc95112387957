/*
 * Turns the JSON arguments of the open, save and message dialogs into checked option structs, or
 * into the first argument error found. The three readers fetch their arguments through take and
 * leave at the first failure; the open and save readers also share filters_arg, which builds its
 * globs with extension_pattern. save_start stands apart: it splits a default path into a folder
 * and a suggested name, and asks the caller's is_folder about the disk.
 */
#include "framework/plugins/dialog_options.hpp"

#include <fmt/format.h>

namespace tessaro::framework {
namespace {

// An absent list gives no filters, while a wrong shape in an entry refuses the whole argument. An
// extension that yields no pattern is skipped without an error, and a filter left with no patterns
// is dropped, so a returned filter has at least one glob.
ArgResult<std::vector<FileFilter>> filters_arg(const InvokeRequest& request) {
  auto raw = optional_arg<nlohmann::json>(request, "filters");
  if (!raw.ok()) return raw.release_error();
  std::vector<FileFilter> out;
  if (!*raw) return out;
  const auto& list = **raw;
  auto bad = [&](std::string_view detail) { return detail::arg_error(request, "filters", detail); };
  if (!list.is_array()) return bad("expected a list of {name, extensions} filters");
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions") ||
        !item["extensions"].is_array())
      return bad("expected a list of {name, extensions} filters");
    FileFilter filter{item["name"].get<std::string>(), {}};
    for (const auto& ext : item["extensions"]) {
      if (!ext.is_string()) return bad("filter extensions must be strings");
      if (auto pattern = extension_pattern(ext.get<std::string>())) filter.patterns.push_back(std::move(*pattern));
    }
    if (!filter.patterns.empty()) out.push_back(std::move(filter));
  }
  return out;
}

// Moves a good result into `into`, or stores its error and returns false. Callers may dereference
// `error` only after a false return.
template <class T>
bool take(ArgResult<T> result, T& into, std::optional<ArgError>& error) {
  if (!result.ok()) {
    error = result.release_error();
    return false;
  }
  into = result.release_value();
  return true;
}

}  // namespace

// Each ASCII letter becomes a two-letter class, so that a case-sensitive glob matches both cases:
// ".tar.GZ" loses its leading dot and gives "*.[tT][aA][rR].[gG][zZ]".
std::optional<std::string> extension_pattern(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // Has to come before the character check, which refuses a star.
  if (extension == "*") return std::string("*");
  if (extension.empty()) return std::nullopt;
  std::string pattern = "*.";
  for (char c : extension) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    // Bytes from 0x80 up are parts of UTF-8 characters; they pass unchanged, without case folding.
    bool plain = lower || upper || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                 static_cast<unsigned char>(c) >= 0x80;
    if (!plain) return std::nullopt;  // glob characters and separators never reach the pattern
    if (lower || upper) {
      char l = lower ? c : static_cast<char>(c - 'A' + 'a');
      char u = static_cast<char>(l - 'a' + 'A');
      pattern += fmt::format("[{}{}]", l, u);
    } else {
      pattern += c;
    }
  }
  return pattern;
}

ArgResult<OpenDialogOptions> open_dialog_options(const InvokeRequest& request) {
  OpenDialogOptions o;
  std::optional<ArgError> error;
  std::optional<bool> multiple, directory;
  if (!take(optional_arg<bool>(request, "multiple"), multiple, error)) return *error;
  if (!take(optional_arg<bool>(request, "directory"), directory, error)) return *error;
  if (!take(optional_arg<std::string>(request, "title"), o.title, error)) return *error;
  if (!take(optional_arg<std::string>(request, "defaultPath"), o.default_path, error)) return *error;
  if (!take(filters_arg(request), o.filters, error)) return *error;
  o.multiple = multiple.value_or(false);
  o.directory = directory.value_or(false);
  return o;
}

ArgResult<SaveDialogOptions> save_dialog_options(const InvokeRequest& request) {
  SaveDialogOptions o;
  std::optional<ArgError> error;
  if (!take(optional_arg<std::string>(request, "title"), o.title, error)) return *error;
  if (!take(optional_arg<std::string>(request, "defaultPath"), o.default_path, error)) return *error;
  if (!take(filters_arg(request), o.filters, error)) return *error;
  return o;
}

ArgResult<MessageDialogOptions> message_dialog_options(const InvokeRequest& request) {
  MessageDialogOptions o;
  std::optional<ArgError> error;
  std::optional<std::string> kind;
  if (!take(arg<std::string>(request, "message"), o.message, error)) return *error;
  if (!take(optional_arg<std::string>(request, "title"), o.title, error)) return *error;
  if (!take(optional_arg<std::string>(request, "kind"), kind, error)) return *error;
  if (kind) {
    if (*kind != "info" && *kind != "warning" && *kind != "error")
      return detail::arg_error(request, "kind",
                               fmt::format("expected \"info\", \"warning\" or \"error\", got \"{}\"", *kind));
    o.kind = *kind;
  }
  return o;
}

// Only an absolute path can give a folder. With existing parents, "/home/u/a.txt" gives folder
// "/home/u" and name "a.txt", and "/a.txt" gives folder "/"; "docs/a.txt" gives just the name. If
// the parent does not exist, the name is still kept.
SaveStart save_start(std::string_view default_path, const std::function<bool(const std::string&)>& is_folder) {
  SaveStart start;
  if (default_path.empty()) return start;
  std::string path(default_path);
  if (path.front() == '/' && is_folder(path)) {
    start.folder = path;
    return start;
  }
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos && path.front() == '/') {
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (is_folder(parent)) start.folder = parent;
  }
  if (!name.empty() && name != "." && name != "..") start.name = name;
  return start;
}

}  // namespace tessaro::framework
