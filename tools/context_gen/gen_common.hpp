// Shared pieces of the context generator: errors, files, strict JSON, C++ literals, depfiles.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::gen {

namespace fs = std::filesystem;

struct GenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path);
// Writes through a temporary file and a rename, so an interrupted run never leaves half an output.
void write_file(const fs::path& path, std::string_view bytes);

// RFC 8259 JSON without comments; a key repeated in one object is an error.
nlohmann::json parse_json_strict(std::string_view text, const std::string& source);

// Reads one JSON object, remembering which keys were taken; finish() refuses any key left over (a typo
// in the configuration must fail the build, not be ignored).
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& value, std::string path);
  bool has(const std::string& key) const;
  std::string string(const std::string& key);
  std::optional<std::string> optional_string(const std::string& key);
  double number(const std::string& key);
  bool boolean(const std::string& key);
  std::vector<std::string> strings(const std::string& key);
  ObjectReader object(const std::string& key);
  const nlohmann::json& array(const std::string& key);
  const nlohmann::json& raw(const std::string& key);
  std::string where(const std::string& key) const { return path_ + "." + key; }
  void finish() const;

 private:
  const nlohmann::json& take(const std::string& key);
  const nlohmann::json& value_;
  std::string path_;
  std::set<std::string> taken_;
};

// A C++ string literal for arbitrary bytes (non-printable and non-ASCII bytes as octal escapes).
std::string cpp_string(std::string_view bytes);
// A C++ double literal that reads back as the same value.
std::string cpp_double(double value);

// A make-style dependency file: `target: dep dep …`, for the build tool to re-run on any change.
void write_depfile(const fs::path& depfile, const fs::path& target, const std::vector<fs::path>& inputs);

std::string sha256_base64(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tessaro::gen
