// The fixture web folder and its generated asset table, shared by the context tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/embedded_assets.hpp"

namespace tessaro::context {
const EmbeddedAssets& fixture_assets();  // generated from fixtures/web
}

namespace fixture {

inline std::filesystem::path web_folder() {
  return std::filesystem::path(TESSARO_SOURCE_DIR) / "tests/context/fixtures/web";
}

// Every file of the fixture folder by its expected key.
inline std::map<std::string, std::vector<std::uint8_t>> files() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web_folder())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out["/" + std::filesystem::relative(entry.path(), web_folder()).generic_string()] = std::move(bytes);
  }
  return out;
}

// Hash sources of the fixture, computed with `openssl dgst -sha256 -binary | base64`.
inline const std::string kMainScriptHash = "'sha256-gUN2/7cCCaKGIJkZKfe7uH2R7iyLN70duVrPVaOAq9I='";
inline const std::string kWorkerHash = "'sha256-Lb1BgI33rI9bdLPjfY3eQfBjxFE1oIO01xeJijZhFlc='";
inline const std::string kGuideInlineHash = "'sha256-FrIIe+ImJFi3JHpq5mNRxX/dhgPEWkbZ9ZhLeuUnNIo='";
inline const std::string kGuideImportMapHash = "'sha256-CJt/FpW3RQlGvqBeO/YK74xrTm1ctS6rLMJu1bV4fMc='";
inline const std::string kPictureHash = "'sha256-iD4lU63YLMDtq2rspGLToNBytTpsYJzaj+TyejXOeE8='";

}  // namespace fixture
