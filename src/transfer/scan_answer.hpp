// The scan's answer to the page, written as the walk goes: the JSON text of the ScanResult (keys in their
// order, exactly as the framework would serialise the JSON document) without the ScanResult itself, whose
// entries would cost a scan of 100,000 files more time and memory than its walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "transfer/path_scan.hpp"

namespace tessaro::transfer {

class ScanAnswerWriter final : public ScanVisitor {
 public:
  ScanAnswerWriter();

  // One entry of "files"; its relativePath is `relative_folder` followed by `name`.
  void add_file(std::string_view path, std::string_view name, std::uint64_t size,
                std::optional<std::string_view> mime_type, std::span<const std::string> relative_folder,
                std::string_view real_path);
  // One entry of "directories".
  void add_folder(std::span<const std::string> relative_path);
  // One entry of "skipped".
  void add_skipped(std::string_view path);

  // The walk's side: a file's MIME type comes from its path.
  void folder(const std::vector<std::string>& relative_path) override { add_folder(relative_path); }
  void file(const std::string& path, const std::string& real_path, const std::vector<std::string>& folder_relative_path,
            std::string_view name, std::uint64_t size) override;
  void skipped(const std::string& path) override { add_skipped(path); }

  // The whole answer: {"files":[…],"directories":[…],"skipped":[…]}.
  std::string finish() &&;

 private:
  void make_room(std::size_t more);

  std::string files_;    // the answer so far, up to the last file
  std::string folders_;  // the "directories" list's items, appended at the end
  std::string skipped_;  // the "skipped" list's items, appended after them
  bool first_file_ = true;
};

// Blocking: walks the paths and answers with the JSON text; the first failure ends it, with nothing answered.
Result<std::string> scan_answer_text(const std::vector<std::string>& paths);

}  // namespace tessaro::transfer
