#include "transfer/scan_answer.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "transfer/mime.hpp"

namespace tessaro::transfer {
namespace {

// A JSON string exactly as the framework serialises one (nlohmann's dump, invalid UTF-8 replaced by U+FFFD):
// UTF-8 kept, quote, backslash and control characters escaped. Runs of plain bytes are copied whole.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t opened = out.size();
  out += '"';
  bool utf8_checked = false;
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // NOTE: names reaching an answer were checked already, but a chosen folder's own path is taken as
      // given; a text that is not UTF-8 is written by the serialiser itself, so both forms stay the same.
      if (!utf8_checked && !is_valid_utf8(text)) {
        out.resize(opened);
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      utf8_checked = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_names(std::string& out, std::span<const std::string> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, names[i]);
  }
}

}  // namespace

ScanAnswerWriter::ScanAnswerWriter() : files_("{\"files\":[") {}

// The answer's size is unknown until the walk ends. Each regrowth of a buffer copies what was written into
// fresh memory, and fresh memory costs a page fault per page at first touch, so a doubling buffer costs about
// twice the answer's size in faults. Room for 100,000 files or more at once costs address space only: the
// pages never written are never mapped.
constexpr std::size_t kFirstRoom = std::size_t{64} << 20;

void ScanAnswerWriter::make_room(std::size_t more) {
  if (files_.capacity() - files_.size() >= more) return;
  files_.reserve(std::max({files_.size() + more, files_.capacity() * 2, kFirstRoom}));
}

void ScanAnswerWriter::add_file(std::string_view path, std::string_view name, std::uint64_t size,
                                std::optional<std::string_view> mime_type, std::span<const std::string> relative_folder,
                                std::string_view real_path) {
  // Escaped, a byte takes six at most ("\u001f").
  std::size_t raw = path.size() + real_path.size() + 2 * name.size() + 144;
  for (const auto& folder_name : relative_folder) raw += folder_name.size() + 3;
  make_room(6 * raw);
  if (!first_file_) files_ += ',';
  first_file_ = false;
  files_ += "{\"path\":";
  append_json_string(files_, path);
  files_ += ",\"name\":";
  append_json_string(files_, name);
  files_ += ",\"size\":";
  append_number(files_, size);
  files_ += ",\"mimeType\":";
  if (mime_type) append_json_string(files_, *mime_type);
  else files_ += "null";
  files_ += ",\"relativePath\":[";
  append_names(files_, relative_folder);
  if (!relative_folder.empty()) files_ += ',';
  append_json_string(files_, name);
  files_ += "],\"realPath\":";
  append_json_string(files_, real_path);
  files_ += '}';
}

void ScanAnswerWriter::add_folder(std::span<const std::string> relative_path) {
  if (!folders_.empty()) folders_ += ',';
  folders_ += '[';
  append_names(folders_, relative_path);
  folders_ += ']';
}

void ScanAnswerWriter::file(const std::string& path, const std::string& real_path,
                            const std::vector<std::string>& folder_relative_path, std::string_view name,
                            std::uint64_t size) {
  auto mime_type = mime_type_for_path(path);
  add_file(path, name, size, mime_type ? std::optional<std::string_view>(*mime_type) : std::nullopt,
           folder_relative_path, real_path);
}

void ScanAnswerWriter::add_skipped(std::string_view path) {
  if (!skipped_.empty()) skipped_ += ',';
  append_json_string(skipped_, path);
}

std::string ScanAnswerWriter::finish() && {
  make_room(folders_.size() + skipped_.size() + 48);
  files_ += "],\"directories\":[";
  files_ += folders_;
  files_ += "],\"skipped\":[";
  files_ += skipped_;
  files_ += "]}";
  return std::move(files_);
}

Result<std::string> scan_answer_text(const std::vector<std::string>& paths) {
  ScanAnswerWriter writer;
  auto walked = walk_paths(paths, writer);
  if (!walked) return walked.release_error();
  return std::move(writer).finish();
}

}  // namespace tessaro::transfer
