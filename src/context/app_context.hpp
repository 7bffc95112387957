// AppContext: the build-time description of the program (configuration, package information, default
// icon, embedded web assets, permission set). Generated from config/ and frontend/dist at build time and
// compiled in as constants; nothing is read from disk or the environment at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::context {

// The origin of every page the program serves from its embedded web application.
inline constexpr std::string_view kAppOrigin = "tessaro://localhost";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, dot-separated ("" for a release)
  std::string build;  // build metadata (ignored by comparisons)
  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  // Semantic-version precedence: -1, 0, 1.
  int compare(const SemVer& other) const;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  std::string title_bar_style = "Visible";                          // "Overlay" on the shipped window; no Linux effect
  bool hidden_title = false;                                        // no Linux effect
  std::optional<std::pair<double, double>> traffic_light_position;  // no Linux effect
  bool create = true, drag_drop_enabled = true, decorations = true, resizable = true, maximizable = true,
       minimizable = true, closable = true, visible = true, focus = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false, skip_taskbar = false,
       zoom_hotkeys_enabled = false;
};

struct Identity {
  std::string product_name;  // "Quillmere-Tessaro"
  std::string version;       // "0.4.0"
  std::string identifier;    // "com.brantel.tessaro.cn"
};

struct PackageInfo {
  std::string name;  // "Quillmere-Tessaro"
  SemVer version;
  std::string description;
  std::string package_name;  // "tessaro-desktop"
};

struct SecurityConfig {
  std::string csp;                             // the policy text, without a script directive
  std::vector<std::string> exempt_directives;  // ["style-src"]: never get nonces or hashes
};

struct PluginSettings {
  std::vector<std::string> deep_link_schemes;              // ["quillmere-tessaro-universal"]
  std::vector<std::string> updater_endpoints;              // []
  std::string updater_pubkey;                              // base64 of a minisign public-key file
  std::string updater_install_mode;                        // "passive"; no Linux effect
  std::uint64_t updater_max_package_bytes = 512ull << 20;  // the largest update package accepted
};

// Used only by the packaging step; nothing in the program reads them.
struct PackagingConfig {
  std::vector<std::string> icons;  // relative to config/
  std::string license_file;
  std::string bundle_version;                // "1"
  std::string macos_minimum_system_version;  // "10.13"; no Linux effect
  std::string ios_minimum_system_version;    // "15.0"; no Linux effect
};

struct Config {
  Identity identity;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  SecurityConfig security;
  std::string dev_url;        // build setting, never loaded by the program
  std::string frontend_dist;  // build setting
  PluginSettings plugins;
  PackagingConfig packaging;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// A looked-up asset: its key and its decompressed bytes.
struct Asset {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// The embedded web application: brotli streams in a perfect-hash map, with the script hashes for the policy.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // Decompressed bytes of exactly this key ("/index.html"), or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Serving lookup: path -> key ("/" means "/index.html"), then path + ".html", path + "/index.html",
  // "/index.html"; each miss logged naming the missing asset and the next candidate.
  virtual std::optional<Asset> resolve(std::string_view path) const = 0;
  // Global script hashes ("'sha256-…'", 53 characters) followed by the page's own script hashes.
  virtual std::vector<std::string> script_hashes(std::string_view key) const = 0;
  virtual std::vector<std::string> keys() const = 0;
};

// The permission set of window "main": which "plugin:P|C" commands a page may invoke.
class CommandAllowList {
 public:
  virtual ~CommandAllowList() = default;
  // True when `command` ("plugin:window|minimize") is allowed for this window label and page origin.
  virtual bool allows(std::string_view window_label, std::string_view origin, std::string_view command) const = 0;
};

struct AppContext {
  Config config;
  PackageInfo package;
  Icon default_icon;
  std::shared_ptr<const AssetTable> assets;
  std::shared_ptr<const CommandAllowList> allow_list;

  const WindowConfig& main_window() const { return config.windows.front(); }
};

struct ContextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Assembles the context from the generated constants. Called once by start-up on its 8 MiB thread.
// A constant that does not parse (the version, the development server address) throws ContextError: the
// assembly ends abnormally and start-up reports a failed start.
AppContext generate_context();

// The policy text served with an HTML asset: the configured policy with a script directive holding 'self',
// one 'nonce-…' per nonce placeholder of the page, and the asset's script hashes; exempt directives stay as
// written. `extra_media_origin` (the loopback media route, e.g. "http://127.0.0.1:41234") is appended to
// img-src and media-src when not empty. For a worker script (a key that is no page) the script directive gets
// the global hashes alone: workers need a policy header of their own.
std::string policy_for_page(const AppContext& context, std::string_view key, std::span<const std::string> nonces,
                            std::string_view extra_media_origin = {});

}  // namespace tessaro::context
