/*
 * Turns a Range header and a body size into one of three outcomes: the whole body, one inclusive
 * byte span, or unsatisfiable. Malformed input falls back to the whole body; only a well-formed
 * range that selects no byte is unsatisfiable.
 */
#include "framework/http_range.hpp"

#include <charconv>

namespace tessaro::framework {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes plain digits only, with no sign or trailing text. Twenty characters are enough for the
// largest 64-bit value, and a number that overflows gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeRequest whole;
  if (!header) return whole;
  auto text = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (text.size() < unit.size()) return whole;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if ((text[i] | 0x20) != unit[i] && text[i] != unit[i]) return whole;
  text.remove_prefix(unit.size());
  if (text.find(',') != std::string_view::npos) return whole;
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first = trim(text.substr(0, dash));
  auto last = trim(text.substr(dash + 1));

  RangeRequest out;
  out.kind = RangeRequest::Kind::Partial;
  if (first.empty()) {
    // Suffix range: the last N bytes.
    auto n = number(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    // With size 1000, "bytes=-300" gives 700-999; an N of 1000 or more starts at 0.
    out.range.start = *n >= size ? 0 : size - *n;
    out.range.end = size - 1;
    return out;
  }
  auto start = number(first);
  if (!start) return whole;
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return whole;
    if (*e < end) end = *e;
  }
  // For size 1000, "bytes=900-2000" gives 900-999, while "bytes=1000-" stops here. An empty body
  // stops here too, so its placeholder end of 0 never leaves as a one-byte range.
  if (*start >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  out.range = {*start, end};
  return out;
}

}  // namespace tessaro::framework
