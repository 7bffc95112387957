// What the generated configuration file provides: the constants of the application context, written by
// tools/context_gen from config/ at build time. Only generate_context reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "context/allow_list.hpp"
#include "context/app_context.hpp"

namespace tessaro::context {

struct ContextConstants {
  Config config;
  std::string package_name;  // "Quillmere-Tessaro"
  std::string version_text;  // parsed as a semantic version during assembly
  std::string description;
  std::string package_id;  // "tessaro-desktop"
  std::uint32_t icon_width = 0, icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;
  std::vector<Capability> capabilities;
};

ContextConstants context_constants();

}  // namespace tessaro::context
