#include "context/allow_list.hpp"

#include <cstdlib>
#include <unordered_set>

namespace tessaro::context {
namespace {

namespace fs = std::filesystem;

// "**" matches across folders; "*" and "?" stay within one path segment.
bool glob_match(std::string_view pattern, std::string_view text) {
  while (!pattern.empty()) {
    if (pattern.starts_with("**")) {
      pattern.remove_prefix(2);
      for (size_t i = 0; i <= text.size(); ++i)
        if (glob_match(pattern, text.substr(i))) return true;
      return false;
    }
    if (pattern.front() == '*') {
      pattern.remove_prefix(1);
      for (size_t i = 0; i <= text.size(); ++i) {
        if (glob_match(pattern, text.substr(i))) return true;
        if (i < text.size() && text[i] == '/') break;
      }
      return false;
    }
    if (text.empty()) return false;
    if (pattern.front() == '?' ? text.front() == '/' : pattern.front() != text.front()) return false;
    pattern.remove_prefix(1);
    text.remove_prefix(1);
  }
  return text.empty();
}

// An absolute path with symbolic links and "." / ".." resolved as far as the path exists.
std::optional<fs::path> real_path(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved.lexically_normal();
}

class CapabilityAllowList final : public CommandAllowList {
 public:
  CapabilityAllowList(std::vector<Capability> capabilities, AppFolders folders)
      : capabilities_(std::move(capabilities)), folders_(std::move(folders)) {
    for (const auto& capability : capabilities_)
      command_sets_.emplace_back(capability.commands.begin(), capability.commands.end());
  }

  bool allows(std::string_view window_label, std::string_view origin, std::string_view command) const override {
    for (size_t i = 0; i < capabilities_.size(); ++i) {
      const auto& capability = capabilities_[i];
      if (contains(capability.windows, window_label) && contains(capability.origins, origin) &&
          command_sets_[i].contains(std::string(command)))
        return true;
    }
    return false;
  }

  bool fs_scope_allows(std::string_view path) const override {
    auto resolved = real_path(fs::path(path));
    if (!resolved) return false;
    const std::string text = resolved->string();
    bool allowed = false;
    for (const auto& capability : capabilities_) {
      for (const auto& pattern : capability.fs_deny)
        if (scope_matches(pattern, text)) return false;
      for (const auto& pattern : capability.fs_allow)
        if (scope_matches(pattern, text)) allowed = true;
    }
    return allowed;
  }

 private:
  static bool contains(const std::vector<std::string>& values, std::string_view value) {
    for (const auto& v : values)
      if (v == value) return true;
    return false;
  }

  const fs::path* folder_of(std::string_view variable) const {
    if (variable == "$APPCONFIG") return &folders_.config;
    if (variable == "$APPDATA") return &folders_.data;
    if (variable == "$APPLOCALDATA") return &folders_.local_data;
    if (variable == "$APPCACHE") return &folders_.cache;
    if (variable == "$APPLOG") return &folders_.log;
    return nullptr;
  }

  // The folder is compared literally (its name may hold glob characters); only the rest is a glob.
  bool scope_matches(std::string_view pattern, const std::string& path) const {
    size_t slash = pattern.find('/');
    const fs::path* folder = folder_of(pattern.substr(0, slash));
    if (!folder) return false;
    auto root = real_path(*folder);
    if (!root) return false;  // no home folder known: the scope admits nothing
    const std::string prefix = root->string();
    if (!path.starts_with(prefix)) return false;
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash);
    return glob_match(rest, std::string_view(path).substr(prefix.size()));
  }

  std::vector<Capability> capabilities_;
  std::vector<std::unordered_set<std::string>> command_sets_;
  AppFolders folders_;
};

// An XDG base folder from its variable when that holds an absolute path, else $HOME + fallback.
fs::path base_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / fallback;
  return {};
}

}  // namespace

AppFolders AppFolders::for_identifier(std::string_view identifier) {
  auto under = [&](const fs::path& base) { return base.empty() ? base : base / identifier; };
  AppFolders folders;
  folders.config = under(base_folder("XDG_CONFIG_HOME", ".config"));
  folders.data = under(base_folder("XDG_DATA_HOME", ".local/share"));
  folders.local_data = folders.data;
  folders.cache = under(base_folder("XDG_CACHE_HOME", ".cache"));
  folders.log = folders.data.empty() ? folders.data : folders.data / "logs";
  return folders;
}

std::shared_ptr<const CommandAllowList> make_allow_list(std::vector<Capability> capabilities, AppFolders folders) {
  return std::make_shared<CapabilityAllowList>(std::move(capabilities), std::move(folders));
}

}  // namespace tessaro::context
