// Upload path scans and file information: what the user picked or dropped, turned into the files to upload
// (with sizes, MIME types and positions in the chosen folder tree) and the folders to recreate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace tessaro::transfer {

struct FileInfo {
  std::string path;  // exactly as passed
  std::string name;  // the path's last component
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
  std::string real_path;  // the path with every link resolved now: what an upload opens, following none
  std::string identity;   // transfer::source_identity of the file now
};

struct ScanEntry {
  std::string path;  // a chosen file's path as passed, or the chosen folder's path joined with "/" + names
  std::string name;  // the last element of relative_path
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
  std::vector<std::string> relative_path;  // from the chosen item's own name down to the file
  std::string real_path;                   // the path with the links the user chose resolved at the scan
};

struct ScanResult {
  std::vector<ScanEntry> files;                       // walk order
  std::vector<std::vector<std::string>> directories;  // every folder met, chosen ones included, walk order
  std::vector<std::string> skipped;                   // paths left out (links inside folders, pipes, ...)
};

// Blocking: describes one regular file (symbolic links followed). Not a regular file: "不是文件：{path}".
// `no_follow`: the path is opened as transfer::open_source does (no link followed anywhere; its rejections),
// and it is its own real path.
Result<FileInfo> file_info_blocking(const std::string& path, bool no_follow = false);

// What a walk meets, told in walk order as it goes, so that a large tree need not be held whole.
class ScanVisitor {
 public:
  // A folder, before anything inside it: the names from the chosen folder's own name down to it.
  virtual void folder(const std::vector<std::string>& relative_path) = 0;
  // A regular file: its path, its real path (the chosen links resolved, none else on the way), the relative
  // path of the folder holding it (empty for a chosen file; the file's own relative path is that followed by
  // `name`) and its size.
  virtual void file(const std::string& path, const std::string& real_path,
                    const std::vector<std::string>& folder_relative_path, std::string_view name,
                    std::uint64_t size) = 0;
  // Something that is left out: a symbolic link inside a folder, a device, a socket, a pipe, a link to
  // nothing. The user is told of it.
  virtual void skipped(const std::string& path) = 0;

 protected:
  ~ScanVisitor() = default;
};

// Blocking: walks the given files and folders and tells the visitor every regular file under them, depth
// first in the order the system lists each folder, and every folder met. A given path that is a symbolic
// link is followed (the user chose it); inside folders, symbolic links are skipped and never followed.
// Devices, sockets and pipes are skipped; every skipped path is told. The first failure ends the walk (what
// the visitor was told so far is then no answer). Walks iteratively: depth costs no stack.
Status walk_paths(const std::vector<std::string>& paths, ScanVisitor& visitor);

// Blocking: the same walk, every file and folder collected.
Result<ScanResult> scan_paths(const std::vector<std::string>& paths);

}  // namespace tessaro::transfer
