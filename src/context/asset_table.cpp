/*
 * Looks up embedded web files by perfect hash and decompresses the brotli stream on each request,
 * with no cache. Both exact and fallback lookups go through find and then decode. The table holds
 * only a reference to the generated data, which must outlive it.
 */
#include <brotli/decode.h>

#include <algorithm>

#include "context/embedded_assets.hpp"
#include "log/log.hpp"

namespace tessaro::context {
namespace {

class EmbeddedAssetTable final : public AssetTable {
 public:
  explicit EmbeddedAssetTable(const EmbeddedAssets& data) : data_(data) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const EmbeddedAsset* asset = find(key);
    if (!asset) return std::nullopt;
    return decode(*asset);
  }

  // Tries keys from most to least specific: "files/" becomes "/files", then "/files.html",
  // "/files/index.html" and finally "/index.html". The path is otherwise used as given, with no
  // query stripping or percent-decoding.
  std::optional<Asset> resolve(std::string_view path) const override {
    std::string base(path);
    if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
    // "/files/" and "/files" name the same candidates; the root is the page itself.
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string candidates[] = {base == "/" ? "/index.html" : base, base + ".html", base + "/index.html",
                                      "/index.html"};
    for (size_t i = 0; i < std::size(candidates); ++i) {
      if (const EmbeddedAsset* asset = find(candidates[i])) {
        auto bytes = decode(*asset);
        // A candidate that exists but does not decode ends the lookup, so a damaged file is not
        // masked by the fallback page.
        if (!bytes) return std::nullopt;
        // The key is the one that matched, which may differ from the requested path; script_hashes
        // needs this key to find the page's own hashes.
        return Asset{std::string(asset->key), std::move(*bytes)};
      }
      if (i + 1 < std::size(candidates))
        log::debug(log::target::framework, "asset not found; trying the next candidate",
                   {{"asset", candidates[i]}, {"next", candidates[i + 1]}});
      else log::debug(log::target::framework, "asset not found; no candidate left", {{"asset", candidates[i]}});
    }
    return std::nullopt;
  }

  std::vector<std::string> script_hashes(std::string_view key) const override {
    std::vector<std::string> hashes(data_.global_script_hashes.begin(), data_.global_script_hashes.end());
    // A key without a page entry, such as a script, gets the global hashes alone.
    for (const auto& page : data_.page_script_hashes)
      if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    return hashes;
  }

  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    out.reserve(data_.slots.size());
    for (const auto& asset : data_.slots) out.emplace_back(asset.key);
    // Slots are in hash order, so sorting gives callers a readable, stable order.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const EmbeddedAsset* find(std::string_view key) const {
    const auto slot_count = static_cast<std::uint32_t>(data_.slots.size());
    // Guards the two modulo operations below against a zero divisor.
    if (slot_count == 0 || data_.displacements.empty()) return nullptr;
    auto h = phf::hash_key(key, data_.seed);
    auto d = data_.displacements[h.bucket_hash % data_.displacements.size()];
    // With f1 = 10, f2 = 4, displacement (3, 1) and 12 slots, the slot is (10 * 3 + 4 + 1) % 12 =
    // 11. An unknown key also lands on some slot, hence the key comparison that follows.
    const EmbeddedAsset& candidate = data_.slots[phf::slot_of(h, d, slot_count)];
    return candidate.key == key ? &candidate : nullptr;
  }

  // The whole stream at once: the decoded size is known, and a stream that does not decode to exactly
  // that many bytes is a build defect, not something to serve.
  std::optional<std::vector<std::uint8_t>> decode(const EmbeddedAsset& asset) const {
    std::vector<std::uint8_t> out(asset.size);
    // In: the buffer's capacity. Out: the bytes written, which can be fewer even on success, so it
    // is compared with the size again below.
    size_t decoded = out.size();
    // Subtracting avoids the overflow that offset + stored_size could have. For a blob of 100
    // bytes, offset 90 and stored size 20 fail because 20 > 10.
    bool in_blob = asset.offset <= data_.blob_size && asset.stored_size <= data_.blob_size - asset.offset;
    if (!in_blob ||
        BrotliDecoderDecompress(asset.stored_size, data_.blob + asset.offset, &decoded, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.size) {
      log::error(log::target::framework, "embedded asset does not decompress", {{"asset", std::string(asset.key)}});
      return std::nullopt;
    }
    return out;
  }

  const EmbeddedAssets& data_;
};

}  // namespace

std::shared_ptr<const AssetTable> make_asset_table(const EmbeddedAssets& data) {
  return std::make_shared<EmbeddedAssetTable>(data);
}

}  // namespace tessaro::context
