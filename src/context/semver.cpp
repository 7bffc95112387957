// Semantic versions: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], numeric parts without leading zeros.
#include <cctype>
#include <charconv>

#include "context/app_context.hpp"

namespace tessaro::context {
namespace {

bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Accepts "0" but not "01" or an empty string. A value above 18446744073709551615 is out of range
// for from_chars and gives nothing instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers without leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    // Applies to pre-releases only: "-01" is refused, "-0a" passes because it is not all digits,
    // and the build "+001" is fine.
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Returns at least one piece and keeps empty ones, so "1..3" gives three parts and fails later in
// parse_number. The views point into the argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first because it may contain a hyphen: in "1.0.0+a-b" a search for
  // '-' would otherwise find a false pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-a-b" has the pre-release "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_number(parts[0]), minor = parse_number(parts[1]), patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

// For a parsed version this gives back the input text, since leading zeros in the numeric parts
// were refused.
std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Compares the three numbers, then the pre-release identifiers from left to right; the first
// difference decides. 1.0.0-alpha.1 is below 1.0.0-alpha.beta, as 1 is numeric and beta is not.
// Versions that differ only in build compare as 0, although their texts differ.
int SemVer::compare(const SemVer& other) const {
  if (int c = compare_numbers(major, other.major)) return c;
  if (int c = compare_numbers(minor, other.minor)) return c;
  if (int c = compare_numbers(patch, other.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() || other.pre.empty()) return pre.empty() == other.pre.empty() ? 0 : (pre.empty() ? 1 : -1);
  auto mine = split_dots(pre), theirs = split_dots(other.pre);
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    bool a_num = is_digits(mine[i]), b_num = is_digits(theirs[i]);
    if (a_num && b_num) {
      // Numeric identifiers may exceed 64 bits: compare by length, then digit by digit.
      if (mine[i].size() != theirs[i].size()) return mine[i].size() < theirs[i].size() ? -1 : 1;
      // At equal length, text order is numeric order. This and the length test rely on there being
      // no leading zeros, as parse ensures: 9 is below 10 because it is shorter.
      if (int c = mine[i].compare(theirs[i])) return c < 0 ? -1 : 1;
    } else if (a_num != b_num) {
      return a_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = mine[i].compare(theirs[i])) {
      // Byte order, so upper case sorts before lower case. Only the sign of compare is specified,
      // hence the reduction to -1 or 1.
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha is below alpha.1.
  return compare_numbers(mine.size(), theirs.size());
}

}  // namespace tessaro::context
