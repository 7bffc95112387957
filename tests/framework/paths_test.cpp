// The app's per-user folders: the XDG variables when they hold absolute paths, otherwise under $HOME; and
// the private folder that is made for them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "framework/paths.hpp"
#include "scratch_files.hpp"

namespace tessaro::framework {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and puts the old values back at its end.
class Environment {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->value ? setenv(it->name, it->value->c_str(), 1) : unsetenv(it->name);
  }

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

TEST(AppFolders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  const std::string id = "com.brantel.tessaro.cn";
  struct Case {
    const char* what;
    std::optional<std::string> data, cache, runtime;
    fs::path want_data, want_cache;
    std::optional<fs::path> want_runtime;
  };
  const Case cases[] = {
      {"all set", "/xdg/data", "/xdg/cache", "/run/user/1000", "/xdg/data/" + id, "/xdg/cache/" + id,
       "/run/user/1000/" + id},
      {"none set", std::nullopt, std::nullopt, std::nullopt, "/home/someone/.local/share/" + id,
       "/home/someone/.cache/" + id, std::nullopt},
      {"relative values", "relative/data", "cache", "run", "/home/someone/.local/share/" + id,
       "/home/someone/.cache/" + id, std::nullopt},
      {"empty values", "", "", "", "/home/someone/.local/share/" + id, "/home/someone/.cache/" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("HOME", "/home/someone");
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(data_dir_for(id).value(), c.want_data) << c.what;
    EXPECT_EQ(cache_dir_for(id).value(), c.want_cache) << c.what;
    EXPECT_EQ(runtime_dir_for(id), c.want_runtime) << c.what;
  }
}

TEST(AppFolders, PrivateFolderIsMadeNarrowedAndRefusedWhereAFileStands) {
  test_support::ScratchDir scratch;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A new folder with missing parents.
  auto fresh = scratch / "a/b/app.id";
  ASSERT_TRUE(ensure_private_dir(fresh).ok());
  EXPECT_EQ(mode(fresh), 0700u);
  // An existing open folder of this user is narrowed.
  auto open = scratch / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(open).ok());
  EXPECT_EQ(mode(open), 0700u);
  // A file where the folder belongs fails, naming it.
  auto file = scratch / "file";
  std::ofstream(file) << "not a folder";
  auto status = ensure_private_dir(file);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text().find(file.string()), std::string::npos) << status.error().text();
}

TEST(AppFolders, AFolderOfAnotherUserIsRefusedAndLeftAlone) {
  test_support::ScratchDir scratch;
  // As root a scratch folder is given away; any other user finds root's /usr (refused before any change).
  fs::path theirs = scratch / "theirs";
  if (::geteuid() == 0) {
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms(0755));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  } else {
    theirs = "/usr";
  }
  struct stat before {};
  ASSERT_EQ(::stat(theirs.c_str(), &before), 0);
  auto status = ensure_private_dir(theirs);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text().find(theirs.string() + " belongs to another user"), std::string::npos)
      << status.error().text();
  struct stat after {};
  ASSERT_EQ(::stat(theirs.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << "the folder was changed";
}

}  // namespace
}  // namespace tessaro::framework
