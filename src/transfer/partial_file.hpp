// The partial file of a download and the record beside it that says which object the partial bytes belong
// to. All calls block (file work): run them on the blocking pool.
//
// The program changes, truncates, renames or removes only a partial file it created itself:
// - "<dest>.part" when it creates that name now (exclusively), or when it is already there with a record
//   of ours, "<dest>.part.meta", that names that very file (its device, inode and birth time);
// - otherwise (a file of that name that is not ours: a browser's download in progress, the user's own
//   file, a partial file of an older version; or a name too long for the folder) a fresh file of the
//   program's own beside it, ".tessaro-<random>.part", which never has a record and is never resumed.
//   The file that was there is left exactly as it is.
//
// The partial file is locked (flock) from the start of a download to its end: a second download to the
// same destination is refused at once and never touches the file.
//
// A partial file is continued only while its record names the object it came from: the validator (a strong
// ETag, else Last-Modified) and the object's total size. Without a record (none could be written, or the
// answer carried no validator that can be sent back) the bytes cannot be continued and are removed when the
// download fails.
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

// Names of the side files of a download to a destination called `name`, or none where the name would be
// longer than a file name may be (NAME_MAX).
std::optional<std::string> partial_name_for(const std::string& name);
std::optional<std::string> record_name_for(const std::string& name);

class PartialFile {
 public:
  // Opens and locks the partial file of a download to `dest` (see above). Another download holding it:
  // Other kDestinationBusy. Nothing can be created: Io.
  static Result<PartialFile> open_locked(const std::string& dest);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile();  // closes the file, which releases the lock

  const std::string& path() const { return path_; }
  std::uint64_t length() const;
  // The record of the object the bytes belong to; none when the bytes cannot be continued.
  const std::optional<ObjectIdentity>& record() const { return record_; }

  // Empties the partial file and makes `identity` its record (none: no record, so the bytes can never be
  // continued). The emptied file reaches the disk before the new record is written. A record that cannot
  // be written is no error: the download goes on without one.
  Status start_over(const std::optional<ObjectIdentity>& identity);
  // Writes every piece, in order, at `offset`, and starts writing the file's new pages back to the disk so
  // that the sync before the rename has little left to do.
  Status write_at(std::uint64_t offset, const std::vector<std::string>& pieces);
  // Deletes the record, then the partial file (failures ignored).
  void remove();
  // Syncs the partial file's data, deletes the record, renames the partial file to `dest` (replacing it)
  // and syncs the folder: once this returns, the destination survives a power loss.
  Status move_into_place(const std::string& dest);

 private:
  PartialFile(int fd, std::string path, std::optional<std::string> record_path)
      : fd_(fd), path_(std::move(path)), record_path_(std::move(record_path)) {}
  Status write_record(const ObjectIdentity& identity);

  int fd_ = -1;
  std::string path_;
  std::optional<std::string> record_path_;  // none: this download keeps no record
  std::optional<ObjectIdentity> record_;    // the record in force, as written
  std::uint64_t written_back_ = 0;          // where the last write-back request ended
};

}  // namespace tessaro::transfer
