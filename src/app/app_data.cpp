/*
 * Prepares what the app's first start needs: framework folder errors become AppErrors, and the
 * installation id is read from the index's metadata or generated there once, so later starts find
 * the same one.
 */
#include "app/app_data.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "framework/paths.hpp"

namespace tessaro::app {

Status create_private_dir(const std::filesystem::path& dir) {
  auto made = framework::ensure_private_dir(dir);
  if (!made.ok()) return AppError::io(made.error().text());
  return {};
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();  // no entropy: nothing is safe
  // Overwrites the version nibble and, below, the variant bits: a random 0xff becomes 0x4f here
  // and 0xbf in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Result<std::string> ensure_device_id(LocalIndex& index) {
  if (auto stored = TRY(index.get_meta("device_id"))) return *stored;
  auto id = new_uuid_v4();
  TRY(index.set_meta("device_id", id));
  return id;
}

}  // namespace tessaro::app
