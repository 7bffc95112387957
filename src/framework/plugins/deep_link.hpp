// deep-link: addresses of the program's URL schemes (the configuration's deep-link schemes, declared by
// the installed .desktop file with "%u") reach the program as arguments, of its own start or of a second
// start handed over by the single-instance plugin, and are emitted as "deep-link://new-url" with a JSON
// array of the addresses. Registering a scheme at run time is refused: only the installed program may claim
// one, so a page can never claim http, https or file.
#pragma once

#include <string>
#include <vector>

#include "framework/plugin.hpp"

namespace tessaro::framework {

class DeepLinkPlugin final : public Plugin {
 public:
  static constexpr std::string_view kEvent = "deep-link://new-url";

  std::string_view name() const override { return "deep-link"; }
  void on_ready(const AppHandle& app) override;
  void on_second_start(const AppHandle& app, const SecondStart& start) override;

  // Always an error: see above.
  FwStatus register_scheme(std::string_view scheme) const;

  // The arguments that are addresses of one of `schemes` (compared without case), in order.
  static std::vector<std::string> links_in(const std::vector<std::string>& args,
                                           const std::vector<std::string>& schemes);
};

}  // namespace tessaro::framework
