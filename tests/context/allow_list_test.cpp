#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "context/allow_list.hpp"
#include "scratch_files.hpp"

using namespace tessaro::context;
namespace fs = std::filesystem;

namespace {

// A scratch folder standing in for the home folder (its canonical path), removed at the end.
struct ScratchHome {
  tessaro::test_support::ScratchDir scratch;
  fs::path root = fs::canonical(scratch.path());
};

AppFolders folders_under(const fs::path& home) {
  return AppFolders{.config = home / ".config/app.id",
                    .data = home / ".local/share/app.id",
                    .local_data = home / ".local/share/app.id",
                    .cache = home / ".cache/app.id",
                    .log = home / ".local/share/app.id/logs"};
}

Capability main_capability() {
  return Capability{.identifier = "main",
                    .windows = {"main"},
                    .origins = {std::string(kAppOrigin)},
                    .commands = {"plugin:window|minimize", "plugin:app|version", "plugin:fs|read_file"},
                    .fs_allow = {"$APPDATA", "$APPDATA/**", "$APPCACHE/*.txt"},
                    .fs_deny = {"$APPDATA/secret/**"}};
}

}  // namespace

TEST(AllowListTest, AllowsAListedCommandOnlyForItsWindowAndOrigin) {
  auto list = make_allow_list({main_capability()}, AppFolders{});
  struct Case {
    const char* label;
    const char* origin;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "tessaro://localhost", "plugin:window|minimize", true},
      {"main", "tessaro://localhost", "plugin:app|version", true},
      {"settings", "tessaro://localhost", "plugin:window|minimize", false},  // another label
      {"", "tessaro://localhost", "plugin:window|minimize", false},
      {"main", "https://localhost:47443", "plugin:window|minimize", false},  // another origin
      {"main", "tessaro://localhost/", "plugin:window|minimize", false},
      {"main", "tessaro://localhost.evil", "plugin:window|minimize", false},
      {"main", "", "plugin:window|minimize", false},
      {"main", "tessaro://localhost", "plugin:window|close", false},         // unlisted command
      {"main", "tessaro://localhost", "plugin:updater|check", false},
      {"main", "tessaro://localhost", "window|minimize", false},             // not "plugin:P|C"
      {"main", "tessaro://localhost", "plugin:window|minimize ", false},
      {"main", "tessaro://localhost", "plugin:Window|minimize", false},
      {"main", "tessaro://localhost", "minimize", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list->allows(c.label, c.origin, c.command), c.allowed) << c.label << " " << c.origin << " " << c.command;
}

TEST(AllowListTest, FileSystemScopeAdmitsTheAppFoldersWithSymlinksResolved) {
  ScratchHome home;
  auto folders = folders_under(home.root);
  fs::create_directories(folders.data / "sub");
  fs::create_directories(folders.data / "secret");
  fs::create_directories(folders.cache);
  fs::create_directories(home.root / "outside");
  fs::create_symlink(home.root / "outside", folders.data / "escape");
  auto list = make_allow_list({main_capability()}, folders);
  const std::string data = folders.data.string();
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {data, true},
      {data + "/tessaro.db", true},
      {data + "/sub/deeper/file.bin", true},    // "**" crosses folders, existing or not
      {data + "/sub/../tessaro.db", true},
      {data + "/secret/key", false},             // denied inside an allowed folder
      {data + "/../other.id/file", false},       // ".." leaves the folder
      {data + "X/file", false},                  // a sibling whose name starts the same
      {data + "/escape/file", false},            // a symbolic link out of the folder
      {(home.root / "outside/file").string(), false},
      {folders.cache.string() + "/note.txt", true},
      {folders.cache.string() + "/deep/note.txt", false},  // "*" stays within one segment
      {folders.cache.string() + "/note.bin", false},
      {folders.config.string() + "/settings.json", false},  // not in this capability's scope
      {"relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->fs_scope_allows(c.path), c.allowed) << c.path;
}

TEST(AllowListTest, UnknownHomeAdmitsNothing) {
  auto list = make_allow_list({main_capability()}, AppFolders{});
  EXPECT_FALSE(list->fs_scope_allows("/anything"));
  EXPECT_FALSE(list->fs_scope_allows("/"));
}

TEST(AllowListTest, AppFoldersFollowTheXdgBaseFolders) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored, as the XDG rules say
  unsetenv("XDG_CACHE_HOME");
  auto folders = AppFolders::for_identifier("com.brantel.tessaro.cn");
  EXPECT_EQ(folders.config, "/xdg/config/com.brantel.tessaro.cn");
  EXPECT_EQ(folders.data, "/home/someone/.local/share/com.brantel.tessaro.cn");
  EXPECT_EQ(folders.local_data, folders.data);
  EXPECT_EQ(folders.cache, "/home/someone/.cache/com.brantel.tessaro.cn");
  EXPECT_EQ(folders.log, "/home/someone/.local/share/com.brantel.tessaro.cn/logs");
  for (const auto& s : saved) s.value ? setenv(s.name, s.value->c_str(), 1) : unsetenv(s.name);
}
