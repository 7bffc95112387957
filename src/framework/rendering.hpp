// How the web view draws, chosen from what the machine has.
#pragma once

#include <filesystem>

namespace tessaro::framework {

// Whether the machine has a GPU the web view can draw with: a DRM render node (renderD*) under `dri_dir`.
// Without one (virtual machines, many small ones), GL is Mesa's software renderer.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace tessaro::framework
