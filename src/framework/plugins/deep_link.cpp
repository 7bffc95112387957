/*
 * Finds deep links among program arguments and emits them to the app as one event. The program's
 * own arguments are handled in a task posted from on_ready, those of a second start as soon as
 * they are handed over; both go through links_in.
 */
#include "framework/plugins/deep_link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/main_thread.hpp"

namespace tessaro::framework {
namespace {

// Without a matching argument no event is emitted, so listeners never get an empty array from
// here.
void emit_links(const AppHandle& app, const std::vector<std::string>& args) {
  auto links = DeepLinkPlugin::links_in(args, app.context().config.plugins.deep_link_schemes);
  if (!links.empty()) app.emit(DeepLinkPlugin::kEvent, nlohmann::json(links));
}

}  // namespace

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {  // argv[0] is the program
    const auto& arg = args[i];
    for (const auto& scheme : schemes) {
      // The length test comes before the index, keeping arg[scheme.size()] in range. With scheme
      // "app", "app:x" passes as arg[3] is ':', while "apple:x" does not.
      if (scheme.empty() || arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
      bool same = true;
      for (std::size_t k = 0; k < scheme.size() && same; ++k) {
        char c = arg[k];
        // Only the argument is lowercased, so a scheme has to be given in lower case to match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == scheme[k];
      }
      if (same) {
        out.push_back(arg);
        // Stops at the first matching scheme, so an argument is listed once even if a scheme is
        // repeated.
        break;
      }
    }
  }
  return out;
}

// The task holds its own copy of the handle, since the reference may be gone when it runs.
void DeepLinkPlugin::on_ready(const AppHandle& app) {
  // Posted: it runs after the setup hook, whose subscriptions then exist.
  main_thread::post([app] { emit_links(app, app.args()); });
}

void DeepLinkPlugin::on_second_start(const AppHandle& app, const SecondStart& start) { emit_links(app, start.args); }

FwStatus DeepLinkPlugin::register_scheme(std::string_view scheme) const {
  return Error(fmt::format(
      "registering the URL scheme \"{}\" at run time is not supported: the installed program declares its schemes",
      scheme));
}

}  // namespace tessaro::framework
