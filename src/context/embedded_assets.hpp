// The layout of a generated asset table (written by tools/context_gen) and the AssetTable over it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "context/app_context.hpp"
#include "context/perfect_hash.hpp"

namespace tessaro::context {

struct EmbeddedAsset {
  std::string_view key;      // "/assets/index-….js"
  std::uint64_t offset = 0;  // of its brotli stream in the blob
  std::uint64_t stored_size = 0;
  std::uint64_t size = 0;  // of the file itself
};

struct EmbeddedPageHashes {
  std::string_view key;  // an HTML asset
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::uint64_t seed = 0;
  std::span<const phf::Displacement> displacements;  // one per bucket
  std::span<const EmbeddedAsset> slots;              // in perfect-hash slot order
  const std::uint8_t* blob = nullptr;                // every brotli stream, back to back
  std::uint64_t blob_size = 0;
  std::span<const std::string_view> global_script_hashes;  // one per .js/.mjs asset
  std::span<const EmbeddedPageHashes> page_script_hashes;  // one per HTML asset
};

// The program's own table, generated from the front end's build.
const EmbeddedAssets& app_assets();

std::shared_ptr<const AssetTable> make_asset_table(const EmbeddedAssets& data);

}  // namespace tessaro::context
