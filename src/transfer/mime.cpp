/*
 * Turns a path into a MIME type in steps: last_component finds the name, extension_of takes what
 * follows its last dot, and a lower-cased copy of that is looked up in a fixed table; a step that
 * finds nothing ends the lookup without a type. The UTF-8 helpers check or repair raw bytes with
 * GLib's validator, and the lookup uses the check to refuse an ill-formed extension. The path
 * helpers return views into the caller's bytes, which must outlive them.
 */
#include "transfer/mime.hpp"

#include <glib.h>

#include <array>
#include <cstdint>
#include <utility>

namespace tessaro::transfer {

std::optional<std::string_view> last_component(std::string_view path) {
  // Walk back over trailing separators and "." components, then take the last real component.
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    // Unless end is 0, the byte before it is no separator, so rfind gives the slash in front of
    // the component; the guard keeps end - 1 from wrapping.
    std::size_t begin = path.rfind('/', end == 0 ? 0 : end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    if (end == 0) break;
    auto component = path.substr(begin, end - begin);
    if (component == ".") {
      // A "." only counts as the path's own first component ("." alone, "./"): it has no name.
      if (begin == 0) return std::nullopt;
      // Drops the "." and looks again: for "a/b/./" end goes from 5 to 4, the slash before it is
      // skipped, and "b" is found.
      end = begin;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  // The last dot of ".." is at index 1, so the leading-dot test below would let it through with an
  // empty extension.
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

// A key must be lower case and two to four bytes long, or the lookup never matches it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kMimeTable{{
    {"txt", "text/plain"},        {"log", "text/plain"},          {"md", "text/plain"},
    {"csv", "text/csv"},          {"htm", "text/html"},           {"html", "text/html"},
    {"json", "application/json"}, {"pdf", "application/pdf"},     {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
    {"tif", "image/tiff"},        {"tiff", "image/tiff"},         {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},      {"svg", "image/svg+xml"},       {"webp", "image/webp"},
    {"avif", "image/avif"},       {"mp4", "video/mp4"},           {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},  {"m4v", "video/x-m4v"},         {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},    {"mpg", "video/mpeg"},          {"mpeg", "video/mpeg"},
    {"3gp", "video/3gpp"},        {"flv", "video/x-flv"},         {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},        {"zip", "application/zip"},     {"gz", "application/gzip"},
    {"tgz", "application/gzip"},  {"rar", "application/vnd.rar"}, {"7z", "application/x-7z-compressed"},
}};

}  // namespace

std::optional<std::string> mime_type_for_path(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  auto ext = extension_of(*name);
  // Every extension in the table has two to four characters.
  if (!ext || ext->size() < 2 || ext->size() > 4 || !is_valid_utf8(*ext)) return std::nullopt;
  std::string lower(*ext);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [key, type] : kMimeTable)
    if (key == lower) return std::string(type);
  return std::nullopt;
}

// NOTE: GLib counts a NUL byte as invalid; it is a well-formed character here, so both step over it.
bool is_valid_utf8(std::string_view bytes) {
  const gchar* end = nullptr;
  while (!g_utf8_validate_len(bytes.data(), bytes.size(), &end)) {
    // end is at the first byte GLib refuses; if that is a NUL, the check goes on with the bytes
    // after it.
    if (*end != '\0') return false;
    bytes.remove_prefix(static_cast<std::size_t>(end - bytes.data()) + 1);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const gchar* end = nullptr;
  while (!g_utf8_validate_len(bytes.data(), bytes.size(), &end)) {
    const auto valid = static_cast<std::size_t>(end - bytes.data());
    out.append(bytes.substr(0, valid));
    // The NUL needs its explicit length: a view made from the bare literal would be empty and the
    // byte would be lost.
    out += *end == '\0' ? std::string_view("\0", 1) : std::string_view("\xEF\xBF\xBD");
    bytes.remove_prefix(valid + 1);
  }
  out += bytes;
  return out;
}

}  // namespace tessaro::transfer
