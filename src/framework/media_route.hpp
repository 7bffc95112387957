// The loopback media route: WebKit's media player reads only http(s) and blob addresses, not custom
// schemes, so admitted local files and embedded video/audio are also served over HTTP/1.1 on 127.0.0.1.
//
// Bound to 127.0.0.1 on an ephemeral port. Every path sits behind a random per-launch secret prefix:
//   http://127.0.0.1:PORT/<secret>/file/<percent-encoded absolute path>   a file the asset scope admits
//   http://127.0.0.1:PORT/<secret>/asset/<asset key>                      an embedded video or audio asset
// GET and HEAD with Range/206; CORS only for the app origin; anything else is refused. It runs on its
// own threads and touches no GTK.
#pragma once

#include "framework/internal_only.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/asset_scope.hpp"
#include "framework/error.hpp"

namespace tessaro::context {
class AssetTable;
}

namespace tessaro::framework {

class MediaRoute {
 public:
  struct Options {
    std::shared_ptr<const AssetScope> scope;
    std::shared_ptr<const context::AssetTable> assets;  // may be null: no embedded media
    std::string app_origin;                             // "tessaro://localhost"
  };

  static FwResult<std::unique_ptr<MediaRoute>> start(Options options);
  ~MediaRoute();
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  // "http://127.0.0.1:PORT": the origin the page's policy admits for images and media.
  const std::string& origin() const;
  // origin + "/" + secret + "/": the prefix of every address.
  const std::string& base() const;
  std::string file_url(std::string_view path) const;
  std::string asset_url(std::string_view key) const;

  void stop();

  struct Impl;

 private:
  explicit MediaRoute(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-encoding of every byte outside A-Z a-z 0-9 - _ . ! ~ * ' ( ) (as encodeURIComponent does).
std::string percent_encode_component(std::string_view text);
// Decodes %XX escapes; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tessaro::framework
