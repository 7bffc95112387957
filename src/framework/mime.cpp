/*
 * Picks a content type from a path's text alone; the file is never opened. The extension is cut
 * from the last path segment, lowercased and looked up in a fixed table, and the three predicates
 * then sort the resulting type by its prefix. The views returned point at string literals, so they
 * stay valid for the life of the program.
 */
#include "framework/mime.hpp"

#include <array>
#include <string>
#include <utility>

namespace tessaro::framework {

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 36> table{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  }};
  // Only the last segment counts, so a dot in a folder name is no extension: "/a.mp4/readme" has
  // none.
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // Also refuses a trailing dot and extensions over seven characters. For "clip.MP4" the dot is at
  // 4 and the size is 8, so 8 - 4 = 4 passes and "mp4" is looked up.
  if (dot == std::string_view::npos || dot + 1 >= name.size() || name.size() - dot > 8)
    return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, mime] : table)
    if (e == ext) return mime;
  return "application/octet-stream";
}

// A prefix test, because the table's value carries a charset parameter after the type.
bool is_html_mime(std::string_view mime) { return mime.starts_with("text/html"); }
bool is_script_mime(std::string_view mime) { return mime.starts_with("text/javascript"); }
bool is_media_mime(std::string_view mime) { return mime.starts_with("video/") || mime.starts_with("audio/"); }

}  // namespace tessaro::framework
