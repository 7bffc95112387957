/*
 * Checks and rewrites single pieces of an address byte by byte, with no state kept between calls.
 * Both host readers work on the labels from split_dots: ends_in_a_number looks at the last one to
 * tell whether the host must be an IPv4 address, and parse_ipv4 combines them all into one 32-bit
 * number and prints it as dotted decimal. Character tests use fixed ASCII ranges, so the locale
 * has no influence.
 */
#include "net/url_syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessaro::net::url_syntax {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The result has at least one part, which lets callers use back() unchecked: "" gives one empty
// part and "1.2." gives "1", "2" and "". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "010" reads as 8 and "0x10" as 16, while "08" is refused. A lone "0" stays decimal, and "0x"
  // without digits reads as 0.
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16 && is_hex_digit(c)) digit = static_cast<unsigned>(hex_digit_value(c));
    else if (is_digit(c) && unsigned(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    value = value * radix + digit;
    // Capping after each digit also keeps the next multiplication within 64 bits, however long the
    // part is.
    if (value > 0xffffffffull) value = 0x100000000ull;  // saturate: anything this large is refused anyway
  }
  return value;
}

}  // namespace

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both give
// 15.
int hex_digit_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A". A "%4" at the end is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void append_percent_encoded(std::string& out, std::string_view text, bool (*needs_encoding)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Reading bytes as unsigned keeps `c >> 4` within 0-15 for values from 0x80 up, so 0xE9 becomes
  // "%E9".
  for (unsigned char c : text) {
    if (needs_encoding(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    // A lone empty part means the domain itself is empty, so there is no label to drop.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex_digit);
}

std::size_t port_colon(std::string_view host_and_port) {
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    if (host_and_port[i] == '[') in_brackets = true;
    else if (host_and_port[i] == ']') in_brackets = false;
    else if (host_and_port[i] == ':' && !in_brackets) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace tessaro::net::url_syntax
