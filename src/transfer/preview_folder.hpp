// The preview folder: local copies of remote files that a preview needs as a file (a video played through
// the asset route, a picture to regenerate a preview). It lives in the program's private temporary folder
// (in the user's cache folder, 0700), and only files directly inside it may be removed through it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"

namespace tessaro::transfer {

// <temp_root>/tessaro-preview
std::filesystem::path preview_folder(const std::filesystem::path& temp_root);

// The file name with everything but ASCII letters, digits, "-", "." and "_" removed; none when nothing is
// left or the result begins with "." (no hidden files, no "." or "..").
std::optional<std::string> preview_file_name(std::string_view requested);

// Creates the folder (and missing parents) with mode 0700; an existing folder must be a real folder owned
// by this user, and is narrowed to 0700. Failures are Io errors.
Status ensure_preview_folder(const std::filesystem::path& folder);

// Deletes the file `path` when it lies directly inside `folder` (compared by components: repeated or
// trailing separators and "." do not matter, ".." and links are not resolved). A missing file is no
// error; a link is removed itself. Outside the folder: "拒绝删除临时目录外的文件".
Status remove_preview_file(const std::filesystem::path& folder, std::string_view path);

// Blocking: deletes a preview folder and everything in it, links removed themselves (never followed);
// failures are ignored.
void remove_preview_folder(const std::filesystem::path& folder);

// A run's hold on the preview folder under a temporary root: a shared lock on "<temp_root>/
// tessaro-preview.lock", held for as long as the object lives (the whole run).
class PreviewFolderClaim {
 public:
  PreviewFolderClaim() = default;
  explicit PreviewFolderClaim(int fd) : fd_(fd) {}
  PreviewFolderClaim(PreviewFolderClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PreviewFolderClaim& operator=(PreviewFolderClaim&& other) noexcept;
  ~PreviewFolderClaim();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Blocking: claims the preview folder for this run. When no other run holds it, the copies (and partial
// files) that earlier runs left behind, after a kill, a crash or a restart, are removed first: the folder
// is moved aside to "tessaro-preview.old-<random>" at once, and every such folder is deleted by
// `remove_left_copies` below. While another run holds it, nothing is removed (its pages may still show
// its copies). A failure leaves everything in place and claims nothing.
PreviewFolderClaim claim_preview_folder(const std::filesystem::path& temp_root);
// Blocking: deletes the folders moved aside by claim_preview_folder.
void remove_left_copies(const std::filesystem::path& temp_root);

}  // namespace tessaro::transfer
