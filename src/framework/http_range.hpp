// One byte range of a "Range: bytes=..." request header, as the local file routes serve it.
#pragma once

#include "framework/internal_only.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaro::framework {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

struct RangeRequest {
  enum class Kind {
    Whole,          // no usable Range header: 200 with the whole body
    Partial,        // 206 with `range`
    Unsatisfiable,  // 416 with "Content-Range: bytes */size"
  };
  Kind kind = Kind::Whole;
  ByteRange range;
};

// Reads a Range header against a body of `size` bytes. A header that does not parse, a unit other than
// bytes, or several ranges are ignored (the whole body is served), as HTTP allows. "bytes=N-" and
// "bytes=-N" (the last N bytes) are supported; an end past the body is clipped.
RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace tessaro::framework
