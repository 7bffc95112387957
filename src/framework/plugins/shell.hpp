// shell: opens an http(s) address in the system browser ("plugin:shell|open" {path}).
#pragma once

#include "framework/plugin.hpp"

namespace tessaro::framework {

class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  bool invoke(const AppHandle& app, std::string_view command, InvokeRequest& request, Responder& responder) override;
};

}  // namespace tessaro::framework
