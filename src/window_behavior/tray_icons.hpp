// The tray menu's item pictures, embedded at build time from icons/ (32 x 32 RGBA PNG).
#pragma once

#include <cstdint>
#include <span>

namespace tessaro::window_behavior {

std::span<const std::uint8_t> open_item_png();  // an open folder outline
std::span<const std::uint8_t> quit_item_png();  // a power symbol

}  // namespace tessaro::window_behavior
