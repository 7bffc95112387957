// The partial file of a download, "<dest>.part", and the record beside it, "<dest>.part.meta", that says
// which object the partial bytes belong to. All calls block (file work): run them on the blocking pool.
//
// The partial file is opened and locked (flock) once, when a download starts, and the lock is held until
// the download ends on any path: a second download to the same destination is refused at once and never
// touches the file. Only the lock holder writes, renames or deletes the partial file and its record.
//
// A partial file is continued only when its record names the object it came from: the validator (a strong
// ETag, else Last-Modified) and the object's total size. A partial file without a readable record (one
// written before records existed, or one whose answer had no validator) is stale and starts over from 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace tessaro::transfer {

// What the partial bytes were taken from.
struct ObjectIdentity {
  std::optional<std::string> etag;           // strong ETag, quotes included
  std::optional<std::string> last_modified;  // used only without an ETag
  std::optional<std::uint64_t> total;        // the whole object's size, when the answer said it

  // The value for "If-Range": the ETag, else Last-Modified; none when the answer carried neither.
  std::optional<std::string> validator() const { return etag ? etag : last_modified; }
  bool operator==(const ObjectIdentity&) const = default;
};

// The rejection text when another download writes to the same destination.
inline constexpr const char* kDestinationBusy = "DOWNLOAD_DEST_BUSY:该文件正在下载中，请等待当前下载结束";

class PartialFile {
 public:
  // Opens (creating when missing) and locks "<dest>.part". Another download holding it: Other
  // kDestinationBusy. Not a regular file, or not openable: Io. `follow_links` false refuses links.
  static Result<PartialFile> open_locked(const std::string& dest, bool follow_links);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile();  // closes the file, which releases the lock

  const std::string& path() const { return path_; }
  std::uint64_t length() const;
  // The record of the object the bytes belong to; none when missing or unreadable.
  std::optional<ObjectIdentity> record() const;

  // Empties the partial file and makes `identity` its record (none: no record, so the bytes can never be
  // continued). The emptied file reaches the disk before the new record is written.
  Status start_over(const std::optional<ObjectIdentity>& identity);
  // Writes every piece, in order, at `offset`.
  Status write_at(std::uint64_t offset, const std::vector<std::string>& pieces);
  // Deletes the partial file and its record (failures ignored).
  void remove();
  // Deletes the record, then renames the partial file to `dest` (replacing it).
  Status move_into_place(const std::string& dest);

 private:
  PartialFile(int fd, std::string path, bool follow_links)
      : fd_(fd), path_(std::move(path)), follow_links_(follow_links) {}
  std::string record_path() const { return path_ + ".meta"; }

  int fd_ = -1;
  std::string path_;
  bool follow_links_ = true;
};

}  // namespace tessaro::transfer
