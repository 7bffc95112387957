// The perfect-hash function of the embedded asset table, shared by the build-time generator (which searches
// a seed and the displacements) and the program (which looks keys up). Hash-and-displace: one seeded 64-bit
// hash of the key yields a bucket and two mixing values; the bucket's displacement pair places the key in
// its own slot, so a lookup costs one hash and one key comparison.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessaro::context::phf {

struct Displacement {
  std::uint32_t d1 = 0, d2 = 0;
};

struct KeyHash {
  std::uint32_t bucket_hash, f1, f2;
};

inline std::uint64_t mix64(std::uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline KeyHash hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);  // FNV-1a over the bytes, then mixed
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  std::uint64_t a = mix64(h);
  std::uint64_t b = mix64(a ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// Buckets for `slot_count` keys: about five keys per bucket.
inline std::uint32_t bucket_count(std::uint32_t slot_count) { return slot_count == 0 ? 1 : (slot_count + 4) / 5; }

inline std::uint32_t slot_of(const KeyHash& h, Displacement d, std::uint32_t slot_count) {
  std::uint64_t v = static_cast<std::uint64_t>(h.f1) * d.d1 + h.f2 + d.d2;
  return static_cast<std::uint32_t>(v % slot_count);
}

}  // namespace tessaro::context::phf
