#include "transfer/preview_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace tessaro::transfer {
namespace {

constexpr std::string_view kMovedAside = "tessaro-preview.old-";

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

// A path's components for comparison: "/" for a root, then the names; empty parts and "." after the
// first part are dropped; ".." is kept as written.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(i, next - i);
    if (!part.empty() && !(part == "." && !out.empty()) && !(part == "." && i != 0)) out.push_back(part);
    i = next + 1;
  }
  return out;
}

Status make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("create folder");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error("folder metadata");
  if (!S_ISDIR(st.st_mode)) return AppError::io("not a folder: " + path);
  return {};
}

}  // namespace

std::filesystem::path preview_folder(const std::filesystem::path& temp_root) { return temp_root / "tessaro-preview"; }

std::optional<std::string> preview_file_name(std::string_view requested) {
  std::string name;
  for (char c : requested) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) name += c;
  }
  if (name.empty() || name.front() == '.') return std::nullopt;
  return name;
}

Status ensure_preview_folder(const std::filesystem::path& folder) {
  // Missing parents are made private as well; existing ones are left as they are.
  std::string path;
  for (auto part : components(folder.native())) {
    if (part == "/") {
      path = "/";
      continue;
    }
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto made = make_private_folder(path);
    if (!made) return made;
  }
  // The folder itself must not be a link and must be ours: its files are served to the page.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_error("folder metadata");
  if (!S_ISDIR(st.st_mode)) return AppError::io("preview folder is not a folder");
  if (st.st_uid != ::geteuid()) return AppError::io("preview folder belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno_error("chmod");
  return {};
}

Status remove_preview_file(const std::filesystem::path& folder, std::string_view path) {
  auto parts = components(path);
  auto folder_parts = components(folder.native());
  // The last part is the file's name; it must be a real name and its parent exactly the folder.
  if (parts.empty() || parts.back() == "/" || parts.back() == ".." || parts.back() == ".")
    return AppError::other("拒绝删除临时目录外的文件");
  auto name = std::string(parts.back());
  parts.pop_back();
  if (parts != folder_parts) return AppError::other("拒绝删除临时目录外的文件");

  // NOTE: relative to the folder opened without following a link, so a swapped folder cannot redirect it.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return {};
    return errno_error("open preview folder");
  }
  int rc = ::unlinkat(dir, name.c_str(), 0);
  int saved = errno;
  ::close(dir);
  if (rc != 0 && saved != ENOENT) return AppError::io(std::error_code(saved, std::system_category()), "delete");
  return {};
}

void remove_preview_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

PreviewFolderClaim& PreviewFolderClaim::operator=(PreviewFolderClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PreviewFolderClaim::~PreviewFolderClaim() {
  if (fd_ >= 0) ::close(fd_);
}

PreviewFolderClaim claim_preview_folder(const std::filesystem::path& temp_root) {
  const auto lock_path = temp_root / "tessaro-preview.lock";
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  PreviewFolderClaim claim(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No other run holds the folder: whatever is in it was left behind. Moved aside in one step, so this
    // run's own copies never meet the removal.
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random)) {
      std::string aside(kMovedAside);
      for (unsigned char byte : random) aside += fmt::format("{:02x}", byte);
      const auto folder = preview_folder(temp_root);
      if (::rename(folder.c_str(), (temp_root / aside).c_str()) != 0 && errno != ENOENT) return {};
    }
  }
  // NOTE: waits while another run that is starting moves its folder aside (a moment).
  if (::flock(fd, LOCK_SH) != 0) return {};
  return claim;
}

void remove_left_copies(const std::filesystem::path& temp_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp_root, ec)) {
    const auto name = entry.path().filename().native();
    if (name.starts_with(kMovedAside)) remove_preview_folder(entry.path());
  }
}

}  // namespace tessaro::transfer
