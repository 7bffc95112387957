// The partial file of a download and the record beside it that says the file is the program's and, when
// its bytes can be continued, which object they belong to. All calls block (file work): run them on the
// blocking pool.
//
// The program changes, truncates, renames or removes only files it created itself:
// - "<dest>.part" when it creates that name now (exclusively) and puts its record "<dest>.part.meta" beside
//   it at once, or when it is already there with a record of ours that names that very file (its device,
//   inode and birth time). Such a file is the program's also when its bytes cannot be continued. On a file
//   system without birth times no record can name a file (a later file may get a removed one's inode): a
//   partial file there is never continued, it goes when its download fails, and one found at the name is
//   not ours;
// - otherwise (a file of that name that is not ours: a browser's download in progress, the user's own
//   file, a partial file of an older version; a name too long for the folder; a record name taken by a file
//   not ours; or a name another running download holds) a fresh file of the program's own beside it,
//   ".tessaro-<12 hex>.part", which never has a record and is never resumed. The file that was there is left
//   exactly as it is.
// A record is replaced in one rename from a fresh ".tessaro-<12 hex>.meta". The 12 hex digits of those two
// temporary shapes are the file's proof of being the program's: they follow from its device, inode and birth
// time, and the file gets the name only once it exists. Temporaries no running download holds (what a killed
// download left) are removed at the first download of a run into their folder, and only when their name is
// their proof: a file the user or the cloud put there under such a name, a finished download and a partial
// file kept for a resume stay, whatever their names. A folder is read again after a removal of ours failed or
// such a file was held by another process, a bounded number of times a run. A record of ours that names
// another file than the one at its partial name goes at the next download there.
//
// Every name a download writes, creates or renames onto is claimed in the process first (name_claims.hpp),
// and a file is renamed or removed only while its name still leads to the file the download holds open.
// Every file the program makes is locked (flock) before it gets a name (made unnamed and linked into place,
// where the file system allows) and stays locked to the download's end, which keeps downloads and sweeps of
// other processes away from it. A file system without second names (exFAT, FAT, many FUSE mounts) cannot
// link: there "<dest>.part" is created under its name at once (exclusively, no link followed) and locked
// right after, and a temporary made under ".tessaro-<12 random hex>.new" is renamed to its proof without
// replacing anything, or keeps that interim name (never swept) where the file system cannot rename so. A validator the
// record cannot hold as text (bytes that are no UTF-8) is not recorded: such a download is not continued later but
// starts again.
//
// A partial file is continued only while its record names the object it came from: the validator (a strong
// ETag, else Last-Modified) and the object's total size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "transfer/name_claims.hpp"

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

// The rejection text when another download writes to the same destination, or to one of its side files.
inline constexpr const char* kDestinationBusy = "DOWNLOAD_DEST_BUSY:该文件正在下载中，请等待当前下载结束";

// Names of the side files of a download to a destination called `name`, or none where the name would be
// longer than a file name may be (NAME_MAX).
std::optional<std::string> partial_name_for(const std::string& name);
std::optional<std::string> record_name_for(const std::string& name);

class PartialFile {
 public:
  // Claims `dest`, removes the leftovers of killed downloads in its folder, then opens and locks the
  // partial file of a download to `dest` (see above). `dest` or its partial file held by another download:
  // Other kDestinationBusy. Nothing can be created or locked: Io, and nothing is left behind.
  static Result<PartialFile> open_locked(const std::string& dest);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile();  // closes the files, which releases the lock, and releases the claimed names

  std::uint64_t length() const;
  // Whether the partial file's name still leads to the file this download writes.
  bool in_place() const;
  // The object the bytes belong to; none when the bytes cannot be continued.
  const std::optional<ObjectIdentity>& record() const { return record_; }

  // Empties the partial file and makes `identity` the object its record names (none: the bytes can never be
  // continued). The emptied file reaches the disk before a record that vouches for it. A record that cannot
  // be written is no error: the download goes on without one, and its file is removed if it fails.
  Status start_over(const std::optional<ObjectIdentity>& identity);
  // Writes every piece, in order, at `offset`, and starts writing the file's new pages back to the disk so
  // that the sync before the rename has little left to do.
  Status write_at(std::uint64_t offset, const std::vector<std::string>& pieces);
  // Deletes the partial file, then its record, each only while its name still leads to it (failures ignored).
  void remove();
  // Syncs the partial file's data, renames it to `dest` (replacing it) and syncs the folder: once this
  // returns, the destination survives a power loss. Then deletes the record. Fails, touching nothing, when
  // the partial file's name no longer leads to the file this download wrote.
  Status move_into_place(const std::string& dest);

 private:
  PartialFile(std::string folder, FolderId folder_id) : folder_(std::move(folder)), folder_id_(folder_id) {}
  enum class Existing { Ours, NotOurs, Busy, Gone };
  Result<bool> open_named(const std::string& partial_name, const std::string& record_name);
  Existing take_existing(const std::string& path, const std::string& record_path);
  Status create_beside();
  Result<std::pair<int, std::string>> create_own_file(std::string_view suffix);
  bool record_name_free();
  bool replace_record(const std::optional<ObjectIdentity>& identity, bool durable);
  bool remove_record();
  void drop_partial();

  std::string folder_;
  FolderId folder_id_;
  ClaimedNames claims_;
  int fd_ = -1;
  std::string path_;
  std::optional<std::string> record_path_;  // none: this download keeps no record
  int record_fd_ = -1;                      // the record this download put or found at record_path_
  std::optional<ObjectIdentity> record_;    // the object the bytes belong to, when they can be continued
  std::uint64_t written_back_ = 0;          // where the last write-back request ended
  bool moved_ = false;                      // renamed to the destination: nothing left to remove
};

}  // namespace tessaro::transfer
