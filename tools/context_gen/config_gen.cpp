#include "config_gen.hpp"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "context/app_context.hpp"

namespace tessaro::gen {
namespace {

constexpr std::string_view kConfigFile = "tessaro.conf.json";
constexpr std::string_view kCapabilityFolder = "capabilities";

bool all_of_chars(std::string_view s, std::string_view allowed_extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || allowed_extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Header-safe text: the policy goes into a response header as it is.
void check_header_text(const std::string& text, const std::string& where) {
  if (text.empty()) throw GenError(where + " is empty");
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) throw GenError(where + " holds a character that cannot go into a header");
}

void check_http_url(const std::string& text, const std::string& where) {
  bool scheme_ok = text.starts_with("http://") || text.starts_with("https://");
  auto rest = text.substr(text.find("://") + 3);
  if (!scheme_ok || rest.empty() || rest.front() == '/' || rest.find_first_of(" \t\r\n") != std::string::npos)
    throw GenError(where + " must be an absolute http or https address: " + text);
}

// RFC 3986 scheme, lower case.
void check_scheme(const std::string& scheme, const std::string& where) {
  if (scheme.empty() || !std::islower(static_cast<unsigned char>(scheme[0])) || !all_of_chars(scheme, "+-."))
    throw GenError(where + ": \"" + scheme + "\" is not a lower-case URL scheme");
  if (scheme == "http" || scheme == "https" || scheme == "file")
    throw GenError(where + ": \"" + scheme + "\" cannot be the program's own scheme");
}

struct Output {
  std::ostringstream code;
  std::vector<fs::path> inputs;
};

std::string strings_init(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + cpp_string(values[i]);
  return out + "}";
}

// Returns the window's label.
std::string emit_window(ObjectReader window, Output& out) {
  auto& c = out.code;
  c << "  {\n    WindowConfig w;\n";
  auto str = [&](const char* key, const char* member) {
    if (window.has(key)) c << "    w." << member << " = " << cpp_string(window.string(key)) << ";\n";
  };
  auto num = [&](const char* key, const char* member) {
    if (!window.has(key)) return;
    double v = window.number(key);
    if (!(v > 0)) throw GenError(window.where(key) + " must be a positive size");
    c << "    w." << member << " = " << cpp_double(v) << ";\n";
  };
  auto flag = [&](const char* key, const char* member) {
    if (window.has(key)) c << "    w." << member << " = " << (window.boolean(key) ? "true" : "false") << ";\n";
  };
  const std::string label = window.string("label");
  if (label.empty()) throw GenError(window.where("label") + " is empty");
  c << "    w.label = " << cpp_string(label) << ";\n";
  str("url", "url");
  str("title", "title");
  num("width", "width"), num("height", "height");
  num("minWidth", "min_width"), num("minHeight", "min_height");
  num("maxWidth", "max_width"), num("maxHeight", "max_height");
  flag("center", "center");
  if (window.has("titleBarStyle")) {
    auto style = window.string("titleBarStyle");
    if (style != "Visible" && style != "Transparent" && style != "Overlay")
      throw GenError(window.where("titleBarStyle") + " must be \"Visible\", \"Transparent\" or \"Overlay\"");
    c << "    w.title_bar_style = " << cpp_string(style) << ";\n";
  }
  flag("hiddenTitle", "hidden_title");
  if (window.has("trafficLightPosition")) {
    auto position = window.object("trafficLightPosition");
    double x = position.number("x"), y = position.number("y");
    position.finish();
    c << "    w.traffic_light_position = std::pair<double, double>(" << cpp_double(x) << ", " << cpp_double(y)
      << ");\n";
  }
  for (auto [key, member] :
       std::initializer_list<std::pair<const char*, const char*>>{{"create", "create"},
                                                                  {"dragDropEnabled", "drag_drop_enabled"},
                                                                  {"decorations", "decorations"},
                                                                  {"resizable", "resizable"},
                                                                  {"maximizable", "maximizable"},
                                                                  {"minimizable", "minimizable"},
                                                                  {"closable", "closable"},
                                                                  {"visible", "visible"},
                                                                  {"focus", "focus"},
                                                                  {"shadow", "shadow"},
                                                                  {"fullscreen", "fullscreen"},
                                                                  {"maximized", "maximized"},
                                                                  {"transparent", "transparent"},
                                                                  {"alwaysOnTop", "always_on_top"},
                                                                  {"skipTaskbar", "skip_taskbar"},
                                                                  {"zoomHotkeysEnabled", "zoom_hotkeys_enabled"}})
    flag(key, member);
  window.finish();
  c << "    c.config.windows.push_back(std::move(w));\n  }\n";
  return label;
}

std::vector<std::uint8_t> decode_png_rgba(const fs::path& path, std::uint32_t& width, std::uint32_t& height) {
  std::string bytes = read_file(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw GenError(path.string() + ": not a PNG picture (" + image.message + ")");
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    throw GenError(path.string() + ": cannot decode (" + image.message + ")");
  }
  width = image.width, height = image.height;
  return rgba;
}

void emit_icon(const fs::path& path, Output& out) {
  std::uint32_t width = 0, height = 0;
  auto rgba = decode_png_rgba(path, width, height);
  if (width != 32 || height != 32)
    throw GenError(path.string() + ": the default window icon must be 32 x 32 pixels, not " + std::to_string(width) +
                   " x " + std::to_string(height));
  out.inputs.push_back(path);
  auto& c = out.code;
  c << "alignas(4) constexpr std::uint8_t kIconRgba[" << rgba.size() << "] = {";
  for (size_t i = 0; i < rgba.size(); ++i) c << (i % 24 == 0 ? "\n    " : "") << int(rgba[i]) << ",";
  c << "\n};\nconstexpr std::uint32_t kIconWidth = " << width << ", kIconHeight = " << height << ";\n";
}

std::string capability_code(const fs::path& file, Output& out) {
  auto json = parse_json_strict(read_file(file), file.string());
  out.inputs.push_back(file);
  ObjectReader cap(json, file.filename().string());
  auto identifier = cap.string("identifier");
  if (!all_of_chars(identifier, "-_")) throw GenError(cap.where("identifier") + " must be [a-z0-9_-]");
  cap.optional_string("description");
  auto windows = cap.strings("windows");
  auto origins = cap.strings("origins");
  if (windows.empty() || origins.empty()) throw GenError(file.string() + ": windows and origins may not be empty");
  for (const auto& origin : origins) {
    auto sep = origin.find("://");
    if (sep == std::string::npos || sep == 0 || origin.size() == sep + 3 ||
        origin.find('/', sep + 3) != std::string::npos)
      throw GenError(cap.where("origins") + ": \"" + origin + "\" is not an origin (scheme://host[:port])");
  }
  std::vector<std::string> commands;
  auto plugins = cap.object("commands");
  for (const auto& [plugin, _] : cap.raw("commands").items()) {
    if (!all_of_chars(plugin, "-")) throw GenError(plugins.where(plugin) + ": plugin names are [a-z0-9-]");
    for (const auto& command : plugins.strings(plugin)) {
      if (!all_of_chars(command, "_-"))
        throw GenError(plugins.where(plugin) + ": \"" + command + "\" is not a command name");
      commands.push_back("plugin:" + plugin + "|" + command);
    }
  }
  std::vector<std::string> sorted = commands;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    throw GenError(file.string() + ": a command is listed twice");
  // The file-system scope is checked as part of the configuration's format; the program has no file-system
  // commands, so nothing of it is compiled in.
  if (cap.has("fsScope")) {
    auto scope = cap.object("fsScope");
    auto allow = scope.strings("allow");
    auto deny = scope.has("deny") ? scope.strings("deny") : std::vector<std::string>{};
    scope.finish();
    auto check = [&](const std::string& pattern) {
      auto variable = pattern.substr(0, pattern.find('/'));
      static const std::set<std::string> known = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
      if (!known.contains(variable))
        throw GenError(cap.where("fsScope") + ": \"" + pattern + "\" must start with one of $APPCONFIG, $APPDATA, " +
                       "$APPLOCALDATA, $APPCACHE, $APPLOG");
    };
    for (const auto& p : allow) check(p);
    for (const auto& p : deny) check(p);
  }
  cap.finish();
  return "  c.capabilities.push_back(Capability{.identifier = " + cpp_string(identifier) +
         ",\n      .windows = " + strings_init(windows) + ",\n      .origins = " + strings_init(origins) +
         ",\n      .commands = " + strings_init(commands) + "});\n";
}

}  // namespace

std::string checked_minisign_pubkey(std::string_view base64_text, const std::string& source) {
  auto file = base64_decode(base64_text);
  if (!file) throw GenError(source + ": not base64 text");
  std::istringstream lines(*file);
  std::string comment, key;
  std::getline(lines, comment);
  std::getline(lines, key);
  if (!comment.starts_with("untrusted comment:")) throw GenError(source + ": not a minisign public-key file");
  auto raw = base64_decode(key);
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    throw GenError(source + ": the key line is not a minisign Ed25519 public key");
  return std::string(base64_text);
}

void generate_config(const ConfigJob& job) {
  const fs::path config_file = job.config_dir / kConfigFile;
  auto json = parse_json_strict(read_file(config_file), config_file.string());
  Output out;
  out.inputs.push_back(config_file);
  std::ostringstream body;

  ObjectReader root(json, "config");
  const auto product = root.string("productName");
  const auto version = root.string("version");
  if (!context::SemVer::parse(version))
    throw GenError(root.where("version") + ": \"" + version + "\" is not a semantic version");
  const auto identifier = root.string("identifier");
  if (!all_of_chars(identifier, ".-") || identifier.front() == '.' || identifier.back() == '.')
    throw GenError(root.where("identifier") + " must be a reverse domain name");
  auto package = root.object("package");
  const auto package_id = package.string("name");
  const auto description = package.string("description");
  package.finish();

  auto build = root.object("build");
  const auto dev_url = build.string("devUrl");
  check_http_url(dev_url, build.where("devUrl"));
  const auto frontend_dist = build.string("frontendDist");
  build.finish();

  body << "  c.config.identity = Identity{" << cpp_string(product) << ", " << cpp_string(version) << ", "
       << cpp_string(identifier) << "};\n";
  body << "  c.package_name = " << cpp_string(product) << ";\n  c.version_text = " << cpp_string(version)
       << ";\n  c.description = " << cpp_string(description) << ";\n  c.package_id = " << cpp_string(package_id)
       << ";\n";
  body << "  c.config.dev_url = " << cpp_string(dev_url)
       << ";\n  c.config.frontend_dist = " << cpp_string(frontend_dist) << ";\n";

  auto app = root.object("app");
  {
    const auto& windows = app.array("windows");
    if (windows.empty()) throw GenError(app.where("windows") + " must hold the main window");
    std::set<std::string> labels;
    Output windows_out;
    for (size_t i = 0; i < windows.size(); ++i) {
      const auto where = app.where("windows") + "[" + std::to_string(i) + "]";
      if (!labels.insert(emit_window(ObjectReader(windows[i], where), windows_out)).second)
        throw GenError(where + ".label repeats another window's label");
    }
    body << windows_out.code.str();
    auto security = app.object("security");
    auto csp = security.string("csp");
    if (!job.dev_connect_sources.empty()) {
      // NOTE: host wildcards such as https://* match only the default port; a development service on
      // another port must be named in connect-src.
      auto at = csp.find("connect-src");
      if (at == std::string::npos)
        throw GenError(security.where("csp") + " has no connect-src for the development sources");
      auto end = csp.find(';', at);
      std::string extra;
      for (const auto& source : job.dev_connect_sources) extra += " " + source;
      csp.insert(end == std::string::npos ? csp.size() : end, extra);
    }
    check_header_text(csp, security.where("csp"));
    const auto exempt = security.strings("nonceExemptDirectives");
    security.finish();
    body << "  c.config.security.csp = " << cpp_string(csp)
         << ";\n  c.config.security.exempt_directives = " << strings_init(exempt) << ";\n";
  }
  app.finish();

  auto bundle = root.object("bundle");
  const auto icons = bundle.strings("icon");
  body << "  c.config.packaging.icons = " << strings_init(icons) << ";\n";
  body << "  c.config.packaging.license_file = " << cpp_string(bundle.string("licenseFile")) << ";\n";
  body << "  c.config.packaging.bundle_version = " << cpp_string(bundle.string("bundleVersion")) << ";\n";
  body << "  c.config.packaging.macos_minimum_system_version = "
       << cpp_string(bundle.string("macOSMinimumSystemVersion")) << ";\n";
  body << "  c.config.packaging.ios_minimum_system_version = " << cpp_string(bundle.string("iOSMinimumSystemVersion"))
       << ";\n";
  bundle.finish();
  auto first_png = std::find_if(icons.begin(), icons.end(), [](const std::string& i) { return i.ends_with(".png"); });
  if (first_png == icons.end()) throw GenError(bundle.where("icon") + " names no PNG for the default window icon");

  auto plugins = root.object("plugins");
  {
    auto deep_link = plugins.object("deep-link");
    auto desktop = deep_link.object("desktop");
    auto schemes = desktop.strings("schemes");
    for (const auto& s : schemes) check_scheme(s, desktop.where("schemes"));
    desktop.finish();
    deep_link.finish();
    body << "  c.config.plugins.deep_link_schemes = " << strings_init(schemes) << ";\n";

    auto updater = plugins.object("updater");
    auto endpoints = updater.strings("endpoints");
    for (const auto& e : endpoints)
      if (!e.starts_with("https://")) throw GenError(updater.where("endpoints") + ": update addresses must use https");
    std::string pubkey = updater.string("pubkey");
    if (job.pubkey_override) {
      fs::path as_file(*job.pubkey_override);
      std::error_code ec;
      if (fs::is_regular_file(as_file, ec)) {
        pubkey = base64_encode(read_file(as_file));
        out.inputs.push_back(as_file);
      } else {
        pubkey = *job.pubkey_override;
      }
    }
    checked_minisign_pubkey(pubkey, job.pubkey_override ? "the update public key override" : updater.where("pubkey"));
    auto windows = updater.object("windows");
    auto install_mode = windows.string("installMode");
    windows.finish();
    if (updater.has("maxPackageBytes")) {
      double max_package = updater.number("maxPackageBytes");
      if (!(max_package >= 1 && max_package <= 9007199254740992.0) ||
          max_package != static_cast<double>(static_cast<std::uint64_t>(max_package)))
        throw GenError(updater.where("maxPackageBytes") + ": must be a whole number of bytes, at least 1");
      body << "  c.config.plugins.updater_max_package_bytes = " << static_cast<std::uint64_t>(max_package) << "ull;\n";
    }
    updater.finish();
    body << "  c.config.plugins.updater_endpoints = " << strings_init(endpoints) << ";\n";
    body << "  c.config.plugins.updater_pubkey = " << cpp_string(pubkey) << ";\n";
    body << "  c.config.plugins.updater_install_mode = " << cpp_string(install_mode) << ";\n";
  }
  plugins.finish();
  root.finish();

  std::vector<fs::path> capability_files;
  const fs::path capability_dir = job.config_dir / kCapabilityFolder;
  if (fs::is_directory(capability_dir))
    for (const auto& entry : fs::directory_iterator(capability_dir))
      if (entry.is_regular_file() && entry.path().extension() == ".json") capability_files.push_back(entry.path());
  std::sort(capability_files.begin(), capability_files.end());
  out.inputs.push_back(capability_dir);  // a capability file added or removed changes the folder's time
  if (capability_files.empty()) throw GenError(capability_dir.string() + " holds no capability");
  std::string capabilities;
  for (const auto& file : capability_files) capabilities += capability_code(file, out);

  auto& c = out.code;
  c << "// Generated by tessaro-context-gen from " << job.config_dir.filename().string() << "/. Do not edit.\n";
  c << "#include \"context/context_constants.hpp\"\n\nnamespace tessaro::context {\nnamespace {\n\n";
  emit_icon(job.config_dir / *first_png, out);
  c << "\n}  // namespace\n\nContextConstants context_constants() {\n  ContextConstants c;\n";
  c << body.str() << capabilities;
  c << "  c.icon_width = kIconWidth;\n  c.icon_height = kIconHeight;\n  c.icon_rgba = kIconRgba;\n";
  c << "  return c;\n}\n\n}  // namespace tessaro::context\n";

  write_file(job.out_cpp, c.str());
  if (job.depfile) write_depfile(*job.depfile, job.out_cpp, out.inputs);
}

}  // namespace tessaro::gen
