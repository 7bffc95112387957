/*
 * Pins what generate_context puts together: identity, window settings, content policy, plugin
 * settings, icon, embedded web files and the allow list. The tests share one context built on
 * first use and only read it, apart from the last, which builds its own on a separate thread.
 * Expected values are mostly written out here, while the permissions are compared with the
 * capability file in the source tree, read when the test runs.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

#include "context/allow_list.hpp"
#include "context/app_context.hpp"

using namespace tessaro::context;

namespace {

// Decodes by collecting 6 bits per character and giving out a byte whenever 8 or more are waiting.
// "RWQ=" has the values 17, 22 and 16: after the second, 12 bits are held and "E" comes out, after
// the third, 10 bits and "d". Decoding stops at the first "=", and a character outside the
// alphabet, such as a line break, gives an empty result.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto v = alphabet.find(c);
    if (v == std::string::npos) return {};
    // Bits already given out are never cleared. They move up and fall off the top of the unsigned
    // value, and the mask below keeps them out of the next byte.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

const AppContext& context() {
  // A function-local static is built once, on the first call, so the tests share one assembled
  // context and have to leave it unchanged.
  static const AppContext c = generate_context();
  return c;
}

}  // namespace

TEST(AppContextTest, IdentityPackageAndWindowRecordAreTheConfiguredOnes) {
  const auto& c = context();
  EXPECT_EQ(c.config.identity.product_name, "Quillmere-Tessaro");
  EXPECT_EQ(c.config.identity.version, "0.4.0");
  EXPECT_EQ(c.config.identity.identifier, "com.brantel.tessaro.cn");
  EXPECT_EQ(c.package.name, "Quillmere-Tessaro");
  EXPECT_EQ(c.package.version.text(), "0.4.0");
  EXPECT_EQ(c.package.version.compare(*SemVer::parse("0.4.0")), 0);
  EXPECT_EQ(c.package.description, "Tessaro 桌面端同步与直传客户端");
  EXPECT_EQ(c.package.package_name, "tessaro-desktop");
  EXPECT_EQ(c.config.dev_url, "http://localhost:1420/");

  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tessaro");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 1280);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.title_bar_style, "Overlay");
  EXPECT_TRUE(w.hidden_title);
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the template brackets.
  EXPECT_EQ(w.traffic_light_position, (std::pair<double, double>(16, 20)));
  // The framework's defaults the program relies on.
  for (bool on : {w.create, w.drag_drop_enabled, w.decorations, w.resizable, w.maximizable, w.minimizable, w.closable,
                  w.visible, w.focus, w.shadow})
    EXPECT_TRUE(on);
  for (bool off : {w.fullscreen, w.maximized, w.transparent, w.always_on_top, w.skip_taskbar, w.zoom_hotkeys_enabled})
    EXPECT_FALSE(off);
}

TEST(AppContextTest, PolicyPluginsAndIcon) {
  const auto& c = context();
  // The configured 398 characters; development builds append the stand-in's origin to connect-src (last).
  const auto& csp = c.config.security.csp;
  ASSERT_GE(csp.size(), 398u);
  EXPECT_TRUE(csp.size() == 398u || csp.substr(398) == " https://localhost:47443 wss://localhost:47443") << csp;
  // Takes the last word of the configured part, with its leading space. It has to be the end of a
  // source list without a closing ";", or origins appended after it would not belong to that
  // directive.
  EXPECT_EQ(csp.substr(0, 398).substr(csp.substr(0, 398).rfind(' ')), " wss://*");
  EXPECT_TRUE(c.config.security.csp.starts_with("default-src 'self'; img-src"));
  EXPECT_EQ(c.config.security.csp.find("script-src"), std::string::npos);
  EXPECT_EQ(c.config.security.exempt_directives, std::vector<std::string>{"style-src"});

  EXPECT_EQ(c.config.plugins.deep_link_schemes, std::vector<std::string>{"quillmere-tessaro-universal"});
  EXPECT_TRUE(c.config.plugins.updater_endpoints.empty());
  EXPECT_EQ(c.config.plugins.updater_install_mode, "passive");
  // The update key: base64 of a minisign public-key file (comment line, then "Ed" + key id + key).
  const std::string& pubkey = c.config.plugins.updater_pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  // The key is encoded twice: the outer base64 gives a text of two lines, and the second line is
  // itself base64. Its 42 bytes are "Ed" (2), the key id (8) and the key (32).
  std::string file = base64_decode(pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key")) << file;
  auto line = file.substr(file.find('\n') + 1);
  std::string key = base64_decode(line.substr(0, line.find('\n')));
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));

  // 32 by 32 pixels with 4 bytes each make the 4096 bytes expected below. Alpha is the fourth byte
  // of a pixel, so index 3 is the corner's alpha.
  EXPECT_EQ(c.default_icon.width, 32u);
  EXPECT_EQ(c.default_icon.height, 32u);
  ASSERT_EQ(c.default_icon.rgba.size(), 4096u);
  // The artwork: transparent corners, an opaque middle.
  EXPECT_EQ(c.default_icon.rgba[3], 0);
  // Row 16, column 16 is pixel 528, whose alpha is at 528 * 4 + 3 = 2115.
  EXPECT_EQ(c.default_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(AppContextTest, TheEmbeddedWebApplicationServesItsPageWithThePolicy) {
  const auto& c = context();
  ASSERT_TRUE(c.assets);
  auto page = c.assets->resolve("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  std::string html(page->bytes.begin(), page->bytes.end());
  EXPECT_NE(html.find("<html"), std::string::npos);
  size_t scripts = 0;
  for (const auto& key : c.assets->keys()) {
    EXPECT_TRUE(key.starts_with("/")) << key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) ++scripts;
  }
  auto hashes = c.assets->script_hashes("/index.html");
  // Each embedded script file contributes one hash, so equal counts mean that the page adds none
  // for inline scripts.
  EXPECT_EQ(hashes.size(), scripts);  // the front end has no inline script

  auto policy = policy_for_page(c, "/index.html", {});
  // The configured policy has no script-src, so this directive must have been added for the page.
  // The 2 skips "; ". If the directive were missing, npos + 2 would wrap to 1 and the starts_with
  // check below would fail instead of substr throwing.
  auto script = policy.substr(policy.find("; script-src ") + 2);
  EXPECT_TRUE(script.starts_with("script-src 'self'")) << policy;
  for (const auto& hash : hashes) EXPECT_NE(script.find(hash), std::string::npos) << hash;
  // style-src is the exempt directive and must stay without hashes or nonces, because browsers
  // ignore 'unsafe-inline' in a source list that has either.
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_EQ(policy.find("nonce"), std::string::npos);
}

TEST(AppContextTest, TheBuildRecordIsEmbeddedWithItsFieldsInOrder) {
  const auto& c = context();
  ASSERT_TRUE(c.assets);
  auto record = c.assets->resolve("/release-info.json");
  ASSERT_TRUE(record.has_value());
  // ordered_json keeps the fields as they stand in the file; the plain json type would sort them
  // by name and make the order check meaningless.
  auto json = nlohmann::ordered_json::parse(record->bytes.begin(), record->bytes.end());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "edition", "defaultLocale", "commit", "builtAt"}));
  EXPECT_EQ(json["app"], "desktop");
  EXPECT_EQ(json["edition"], "cn");
  EXPECT_EQ(json["defaultLocale"], "zh-CN");
  auto commit = json["commit"].get<std::string>();
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  auto built_at = json["builtAt"].get<std::string>();
  // ISO 8601 in UTC: 2026-12-16T23:41:07Z
  ASSERT_EQ(built_at.size(), 20u) << built_at;
  // The length was asserted first because the checks from here on read up to index 19.
  for (size_t i : {4u, 7u}) EXPECT_EQ(built_at[i], '-') << built_at;
  EXPECT_EQ(built_at[10], 'T');
  EXPECT_EQ(built_at[19], 'Z');
}

TEST(AppContextTest, PermissionSetOfWindowMainIsTheCapability) {
  const auto& c = context();
  ASSERT_TRUE(c.allow_list);
  // Reads the capability file from the source tree, so a change to it without rebuilding the
  // embedded list shows up here.
  std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/config/capabilities/main.json");
  auto capability = nlohmann::json::parse(in);
  size_t count = 0;
  for (const auto& [plugin, commands] : capability["commands"].items())
    for (const auto& command : commands) {
      // Builds the full command name, for instance "plugin:window|minimize". Each name is then
      // tried with the right window and origin, with another window, and with another origin.
      std::string name = "plugin:" + plugin + "|" + command.get<std::string>();
      EXPECT_TRUE(c.allow_list->allows("main", kAppOrigin, name)) << name;
      EXPECT_FALSE(c.allow_list->allows("other", kAppOrigin, name)) << name;
      EXPECT_FALSE(c.allow_list->allows("main", "https://localhost:47443", name)) << name;
      ++count;
    }
  // The totals make sure that the loop really ran over the whole list; an empty file would
  // otherwise pass without a single check.
  EXPECT_EQ(count, 125u);
  EXPECT_EQ(capability["commands"].size(), 13u);
  // What the front end calls is there; the updater and deep-link plugins and other window actions are not.
  for (const char* used :
       {"plugin:window|is_decorated", "plugin:window|is_maximized", "plugin:window|minimize",
        "plugin:window|toggle_maximize", "plugin:window|set_title", "plugin:window|start_dragging",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "plugin:dialog|open",
        "plugin:dialog|save", "plugin:dialog|message", "plugin:shell|open", "plugin:notification|is_permission_granted",
        "plugin:notification|request_permission", "plugin:notification|notify"})
    EXPECT_TRUE(c.allow_list->allows("main", kAppOrigin, used)) << used;
  for (const char* refused :
       {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:deep-link|register",
        "plugin:window|set_size", "plugin:window|hide", "plugin:fs|write_file", "check_update"})
    EXPECT_FALSE(c.allow_list->allows("main", kAppOrigin, refused)) << refused;
}

TEST(AppContextTest, AssemblyRunsOnAThreadWithAnEightMebibyteStack) {
  // Start-up's way of calling it: a dedicated thread with an 8 MiB stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8 * 1024 * 1024), 0);
  // The thread writes into this local through the void pointer, so it has to stay alive until the
  // thread has been joined.
  AppContext result;
  pthread_t thread;
  // pthread_create needs a plain function pointer. The lambda converts to one only because it
  // captures nothing, which is why the result travels through the argument.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* out) -> void* {
                  *static_cast<AppContext*>(out) = generate_context();
                  return nullptr;
                },
                &result),
            0);
  // Joining comes before any look at result: until then the other thread may still be writing it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.package.version.text(), "0.4.0");
  EXPECT_TRUE(result.assets->get("/index.html").has_value());
}
