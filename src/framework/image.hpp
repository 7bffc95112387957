// A decoded picture (straight RGBA, 8 bits per channel) and the PNG conversions the tray needs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "framework/error.hpp"

namespace tessaro::framework {

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, alpha not premultiplied
};

// Decodes a PNG file's bytes. Fails with the decoder's reason (not a PNG, truncated, ...).
FwResult<Image> decode_png(std::span<const std::uint8_t> png);
// Encodes an image as PNG. Fails when the image's byte count does not match its size.
FwResult<std::vector<std::uint8_t>> encode_png(const Image& image);
// The pixels as 32-bit ARGB in network byte order (A, R, G, B per pixel): the StatusNotifierItem format.
std::vector<std::uint8_t> argb32_network_order(const Image& image);

}  // namespace tessaro::framework
