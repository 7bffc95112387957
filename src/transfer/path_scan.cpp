#include "transfer/path_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transfer/mime.hpp"
#include "transfer/upload_source.hpp"

namespace tessaro::transfer {
namespace {

constexpr const char* kUnreadableName = "文件或目录名无法解析";

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

// The folder's path joined with a name into `out` (its buffer reused): no second separator when the
// folder's path already ends with one.
void join_into(std::string& out, const std::string& folder, std::string_view name) {
  out.assign(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
}

// The path with every link on it resolved: the path an upload later opens without following any.
Result<std::string> real_path_of(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return errno_error("metadata");
  std::string out(resolved);
  ::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return out;
}

// One listed entry of a folder, classified while the folder is open. A failure is kept in place so that it
// surfaces exactly where a recursive walk would have met it.
struct Listed {
  enum class Kind { Folder, File, Skipped, MetadataFailed, ListingFailed } kind;
  std::string name;
  std::uint64_t size = 0;  // File only
  std::optional<AppError> error;
};

// `follow`: the folder's own path may be a link (a folder the user chose).
Result<std::vector<Listed>> list_folder(const std::string& path, bool follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return errno_error("open folder");
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    auto error = errno_error("open folder");
    ::close(fd);
    return error;
  }
  std::vector<Listed> out;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) out.push_back({Listed::Kind::ListingFailed, {}, 0, errno_error("list folder")});
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Listed listed{Listed::Kind::Skipped, std::string(name)};
    unsigned char type = entry->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      // NOTE: some file systems do not fill d_type; ask without following a link.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        listed.kind = Listed::Kind::MetadataFailed;
        listed.error = errno_error("entry metadata");
        out.push_back(std::move(listed));
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      listed.kind = Listed::Kind::Folder;
    } else if (type == DT_REG) {
      if (::fstatat(fd, entry->d_name, &st, 0) != 0) {
        listed.kind = Listed::Kind::MetadataFailed;
        listed.error = errno_error("file metadata");
      } else {
        listed.kind = Listed::Kind::File;
        listed.size = static_cast<std::uint64_t>(st.st_size);
      }
    }
    out.push_back(std::move(listed));
  }
  ::closedir(dir);
  return out;
}

// A folder being walked: its listing is read whole and the folder closed before any child is entered, so
// a deep tree holds neither stack frames nor descriptors per level.
struct Frame {
  std::string path;
  std::string real_path;
  std::vector<std::string> relative_path;
  std::vector<Listed> entries;
  std::size_t next = 0;
};

class Walker {
 public:
  explicit Walker(ScanVisitor& visitor) : visitor_(visitor) {}

  Status run(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      auto name = last_component(path);
      if (!name || !is_valid_utf8(*name)) return AppError::other(kUnreadableName);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return errno_error("metadata");
      // A chosen link is followed: the user picked or dropped it. One that leads nowhere is skipped.
      if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
        visitor_.skipped(path);
        continue;
      }
      auto real = real_path_of(path);
      if (!real) return real.release_error();
      if (S_ISDIR(st.st_mode)) {
        auto entered = enter(path, real.release_value(), {std::string(*name)}, /*follow=*/true);
        if (!entered) return entered.release_error();
        auto walked = walk();
        if (!walked) return walked.release_error();
      } else if (S_ISREG(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) return errno_error("file metadata");
        visitor_.file(path, *real, {}, *name, static_cast<std::uint64_t>(target.st_size));
      } else {
        visitor_.skipped(path);  // a device, a socket, a pipe
      }
    }
    return {};
  }

 private:
  Status enter(std::string path, std::string real_path, std::vector<std::string> relative_path, bool follow = false) {
    visitor_.folder(relative_path);
    auto entries = list_folder(path, follow);
    if (!entries) return entries.release_error();
    stack_.push_back({std::move(path), std::move(real_path), std::move(relative_path), entries.release_value()});
    return {};
  }

  Status walk() {
    while (!stack_.empty()) {
      auto& frame = stack_.back();
      if (frame.next == frame.entries.size()) {
        stack_.pop_back();
        continue;
      }
      auto& entry = frame.entries[frame.next++];
      if (entry.kind == Listed::Kind::ListingFailed) return std::move(*entry.error);
      if (!is_valid_utf8(entry.name)) return AppError::other(kUnreadableName);
      if (entry.kind == Listed::Kind::MetadataFailed) return std::move(*entry.error);
      if (entry.kind == Listed::Kind::Skipped) {
        join_into(file_path_, frame.path, entry.name);
        visitor_.skipped(file_path_);
        continue;
      }
      if (entry.kind == Listed::Kind::File) {
        // One path buffer for every file: a file costs the walk no allocation of its own.
        join_into(file_path_, frame.path, entry.name);
        join_into(real_path_, frame.real_path, entry.name);
        visitor_.file(file_path_, real_path_, frame.relative_path, entry.name, entry.size);
        continue;
      }
      std::vector<std::string> child_relative;
      child_relative.reserve(frame.relative_path.size() + 1);
      child_relative.insert(child_relative.end(), frame.relative_path.begin(), frame.relative_path.end());
      child_relative.push_back(std::move(entry.name));
      std::string child_path;
      join_into(child_path, frame.path, child_relative.back());
      std::string child_real_path;
      join_into(child_real_path, frame.real_path, child_relative.back());
      // NOTE: `frame` may dangle after this push; nothing below touches it.
      auto entered = enter(std::move(child_path), std::move(child_real_path), std::move(child_relative));
      if (!entered) return entered.release_error();
    }
    return {};
  }

  ScanVisitor& visitor_;
  std::vector<Frame> stack_;
  std::string file_path_;
  std::string real_path_;
};

// Keeps every file and folder, as the data model has them.
class Collector final : public ScanVisitor {
 public:
  void folder(const std::vector<std::string>& relative_path) override { result.directories.push_back(relative_path); }
  void file(const std::string& path, const std::string& real_path, const std::vector<std::string>& folder_relative_path,
            std::string_view name, std::uint64_t size) override {
    ScanEntry entry;
    entry.path = path;
    entry.real_path = real_path;
    entry.name = name;
    entry.size = size;
    entry.mime_type = mime_type_for_path(path);
    entry.relative_path = folder_relative_path;
    entry.relative_path.emplace_back(name);
    result.files.push_back(std::move(entry));
  }
  void skipped(const std::string& path) override { result.skipped.push_back(path); }
  ScanResult result;
};

}  // namespace

Result<FileInfo> file_info_blocking(const std::string& path, bool no_follow) {
  struct stat st {};
  std::string real;
  if (no_follow) {
    auto file = TRY(open_source(path));
    if (::fstat(file.fd(), &st) != 0) return errno_error("metadata");
    real = path;
  } else {
    if (::stat(path.c_str(), &st) != 0) return errno_error("metadata");
    if (!S_ISREG(st.st_mode)) return AppError::other("不是文件：" + path);
    real = TRY(real_path_of(path));
  }
  auto name = last_component(path);
  // NOTE: a path that names a regular file always ends in a real component; this only guards the type.
  if (!name) return AppError::other("不是文件：" + path);
  return FileInfo{path, std::string(*name), static_cast<std::uint64_t>(st.st_size), mime_type_for_path(path),
                  real, source_identity(st)};
}

Status walk_paths(const std::vector<std::string>& paths, ScanVisitor& visitor) { return Walker(visitor).run(paths); }

Result<ScanResult> scan_paths(const std::vector<std::string>& paths) {
  Collector collector;
  auto walked = walk_paths(paths, collector);
  if (!walked) return walked.release_error();
  return std::move(collector.result);
}

}  // namespace tessaro::transfer
