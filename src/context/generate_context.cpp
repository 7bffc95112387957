/*
 * Builds the AppContext from the generated constants and validates them on the way. Any failed
 * check throws ContextError, so the caller receives a complete context or none. Strings and lists
 * are moved out of the constants, while icon pixels and assets stay views of the generated data.
 */
#include <curl/curl.h>

#include <memory>

#include "context/context_constants.hpp"
#include "context/embedded_assets.hpp"

namespace tessaro::context {
namespace {

// The development server address must be an absolute http(s) URL; the program never loads it.
void check_dev_url(const std::string& text) {
  // Frees the handle on the throwing paths too; curl_url returns null when memory runs out.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl does not guess a scheme, so a bare host name is refused here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    throw ContextError("the development server address is not a URL: " + text);
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    throw ContextError("the development server address has no scheme: " + text);
  // The string belongs to libcurl, so it is copied and released before the check that may throw.
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") throw ContextError("the development server address is not http(s): " + text);
}

}  // namespace

AppContext generate_context() {
  ContextConstants constants = context_constants();
  AppContext context;
  context.config = std::move(constants.config);
  // main_window() calls front() unchecked and relies on this.
  if (context.config.windows.empty()) throw ContextError("the configuration has no window record");
  check_dev_url(context.config.dev_url);

  auto version = SemVer::parse(constants.version_text);
  if (!version) throw ContextError("the package version is not a semantic version: " + constants.version_text);
  context.package = PackageInfo{.name = std::move(constants.package_name),
                                .version = std::move(*version),
                                .description = std::move(constants.description),
                                .package_name = std::move(constants.package_id)};

  context.allow_list = make_allow_list(std::move(constants.capabilities));
  // Widening first keeps the product from wrapping at 32 bits. A 32 by 32 icon needs 32 * 32 * 4 =
  // 4096 bytes.
  if (constants.icon_rgba.size() != std::size_t{constants.icon_width} * constants.icon_height * 4)
    throw ContextError("the default icon's pixel data does not match its size");
  context.default_icon = Icon{constants.icon_width, constants.icon_height, constants.icon_rgba};
  context.assets = make_asset_table(app_assets());
  return context;
}

}  // namespace tessaro::context
