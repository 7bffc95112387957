// The framework's own plugins, always present: app (version), window (the main window's queries and
// actions the page uses), event (the page's listen/unlisten).
#pragma once

#include "framework/internal_only.hpp"

#include <memory>
#include <vector>

#include "framework/plugin.hpp"

namespace tessaro::framework {

std::vector<std::unique_ptr<Plugin>> make_core_plugins();

}  // namespace tessaro::framework
