// Turns a built web application folder into a generated asset table: brotli streams in a blob that the
// object file includes with .incbin, keys in a perfect-hash map, and the script hashes of the policy.
#pragma once

#include <optional>
#include <string>

#include "gen_common.hpp"

namespace tessaro::gen {

struct AssetJob {
  fs::path dist;
  std::optional<fs::path> extra;  // a second folder whose files join the table (written by the build)
  std::string name;               // the generated function: const EmbeddedAssets& tessaro::context::<name>()
  fs::path out_cpp;
  fs::path out_blob;
  std::optional<fs::path> depfile;
  int quality = 11;  // brotli quality, 0 to 11
};

void generate_assets(const AssetJob& job);

}  // namespace tessaro::gen
