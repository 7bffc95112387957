/*
 * Supplies the generators with file access, strict JSON reading, C++ literal printing and base64
 * and SHA-256 helpers. Configuration text goes through parse_json_strict, and the result is walked
 * with ObjectReader, which records each key it hands out so that finish can refuse leftovers.
 * Values then become source text through cpp_string and cpp_double, and write_file puts output in
 * place by rename. Apart from base64_decode, which returns nullopt for bad text, failures surface
 * as exceptions.
 */
#include "gen_common.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tessaro::gen {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw GenError("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file sets a failure flag on out, not on in, so it passes here and yields an empty
  // string.
  if (in.bad()) throw GenError("cannot read " + path.string());
  return std::move(out).str();
}

// The bytes go to a sibling ".tmp" file first, so a failed write leaves the previous file at path
// untouched.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches errors that appear only then,
    // such as a full disk.
    out.close();
    if (!out) throw GenError("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

// The JSON library accepts a repeated key without complaint, so the callback tracks keys itself,
// with one set per open object. {"a":1,"b":{"a":2}} passes because the two "a" keys fall in
// different sets; {"a":1,"a":2} is refused.
nlohmann::json parse_json_strict(std::string_view text, const std::string& source) {
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open_objects.emplace_back();
    if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == E::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
        duplicate.empty())
      duplicate = parsed.get<std::string>();
    // Returning false would drop the element from the parsed value.
    return true;
  };
  nlohmann::json value;
  try {
    // The last two arguments turn exceptions on and refuse comments in the text.
    value = nlohmann::json::parse(text, watch, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw GenError(source + ": not valid JSON: " + e.what());
  }
  if (!duplicate.empty()) throw GenError(source + ": the key \"" + duplicate + "\" appears twice in one object");
  return value;
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string path) : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) throw GenError(path_ + " must be an object");
}

// Asking does not mark the key as taken, so a key that is present but never read still fails
// finish.
bool ObjectReader::has(const std::string& key) const { return value_.contains(key); }

const nlohmann::json& ObjectReader::take(const std::string& key) {
  auto it = value_.find(key);
  if (it == value_.end()) throw GenError(where(key) + " is missing");
  taken_.insert(key);
  return *it;
}

const nlohmann::json& ObjectReader::raw(const std::string& key) { return take(key); }

std::string ObjectReader::string(const std::string& key) {
  const auto& v = take(key);
  if (!v.is_string()) throw GenError(where(key) + " must be a string");
  return v.get<std::string>();
}

std::optional<std::string> ObjectReader::optional_string(const std::string& key) {
  if (!has(key)) return std::nullopt;
  return string(key);
}

double ObjectReader::number(const std::string& key) {
  const auto& v = take(key);
  if (!v.is_number()) throw GenError(where(key) + " must be a number");
  return v.get<double>();
}

bool ObjectReader::boolean(const std::string& key) {
  const auto& v = take(key);
  if (!v.is_boolean()) throw GenError(where(key) + " must be true or false");
  return v.get<bool>();
}

std::vector<std::string> ObjectReader::strings(const std::string& key) {
  const auto& v = take(key);
  if (!v.is_array()) throw GenError(where(key) + " must be an array of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) throw GenError(where(key) + " must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The nested reader keeps its own record of taken keys, so it needs its own finish call; the
// parent's covers only the parent's keys.
ObjectReader ObjectReader::object(const std::string& key) { return ObjectReader(take(key), where(key)); }

const nlohmann::json& ObjectReader::array(const std::string& key) {
  const auto& v = take(key);
  if (!v.is_array()) throw GenError(where(key) + " must be an array");
  return v;
}

void ObjectReader::finish() const {
  for (const auto& [key, _] : value_.items())
    if (!taken_.contains(key)) throw GenError(where(key) + " is not a known setting");
}

// Octal escapes end after three digits, so a digit that follows stays separate: a newline and then
// "1" becomes \0121. A hex escape would swallow it. Question marks are escaped so that no trigraph
// can form.
std::string cpp_string(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}

std::string cpp_double(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) throw GenError("cannot print a number");
  std::string out(buf, end);
  // Without a point or exponent the literal would be an integer: 800 prints as "800" and becomes
  // "800.0".
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

namespace {
std::string make_escape(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}
}  // namespace

void write_depfile(const fs::path& depfile, const fs::path& target, const std::vector<fs::path>& inputs) {
  std::string text = make_escape(fs::absolute(target)) + ":";
  for (const auto& input : inputs) text += " \\\n  " + make_escape(fs::absolute(input));
  write_file(depfile, text + "\n");
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw GenError("SHA-256 failed");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte; the resize below removes
  // it. 42 bytes need 56 characters, so 57 are reserved.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips surrounding white space, so the alphabet is checked first; a trailing
  // newline makes the text invalid.
  if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string_view::npos)
    return std::nullopt;
  // Padding may only fill the last one or two places: "ab=c" fails because a letter follows the
  // sign.
  if (auto pad = text.find('='); pad != std::string_view::npos &&
                                 (pad < text.size() - 2 || text.find_first_not_of('=', pad) != std::string_view::npos))
    return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t padding = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
  // "TQ==" decodes to n = 3, and taking off 2 leaves the single byte "M".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace tessaro::gen
