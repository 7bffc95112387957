// The generator as the build runs it: a good configuration, the update key override, and clear failures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "scratch_files.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tessaro::test_support::read_file;
using tessaro::test_support::write_file;

namespace {

struct GenRun {
  int status;
  std::string errors;
};

class GeneratorTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::copy(fs::path(TESSARO_SOURCE_DIR) / "config", dir_ / "config", fs::copy_options::recursive);
  }

  GenRun run(const std::string& arguments) {
    std::string command =
        std::string("'") + TESSARO_CONTEXT_GEN + "' " + arguments + " 2> '" + (dir_ / "stderr").string() + "'";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "stderr")};
  }
  GenRun generate_config(const std::string& extra = "") {
    return run("config --config-dir '" + (dir_ / "config").string() + "' --out '" + out().string() + "' " + extra);
  }
  fs::path out() const { return dir_ / "out/context_constants.cpp"; }

  void edit(const std::string& file, const std::function<void(ordered_json&)>& change) {
    auto path = dir_ / "config" / file;
    auto json = ordered_json::parse(read_file(path));
    change(json);
    write_file(path, json.dump(2));
  }

  tessaro::test_support::ScratchDir dir_;
};

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

TEST_F(GeneratorTest, TheConfigurationGeneratesItsConstantsAndDependencies) {
  auto result = run("config --config-dir '" + (dir_ / "config").string() + "' --out '" + out().string() +
                    "' --depfile '" + (dir_ / "out/c.d").string() + "'");
  ASSERT_EQ(result.status, 0) << result.errors;
  auto code = read_file(out());
  EXPECT_NE(code.find("c.config.plugins.deep_link_schemes = {\"quillmere-tessaro-universal\"};"), std::string::npos);
  EXPECT_NE(code.find("\"plugin:window|start_dragging\""), std::string::npos);
  auto depfile = read_file(dir_ / "out/c.d");
  for (const char* input : {"config/tessaro.conf.json", "config/capabilities/main.json", "config/icons/32x32.png"})
    EXPECT_NE(depfile.find((dir_ / input).string()), std::string::npos) << input;
}

TEST_F(GeneratorTest, AThrowawayUpdateKeyReplacesTheConfiguredOne) {
  // What an updater test does: make its own pair and build with its public key.
  auto keys = dir_ / "keys";
  fs::create_directories(keys);
  std::string command = "minisign -G -W -p '" + (keys / "test.pub").string() + "' -s '" + (keys / "test.key").string() +
                        "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "minisign (Debian package minisign) is needed";
  const std::string expected = base64(read_file(keys / "test.pub"));

  auto by_file = generate_config("--pubkey '" + (keys / "test.pub").string() + "'");
  ASSERT_EQ(by_file.status, 0) << by_file.errors;
  EXPECT_NE(read_file(out()).find("updater_pubkey = \"" + expected + "\";"), std::string::npos);

  auto by_text = generate_config("--pubkey '" + expected + "'");
  ASSERT_EQ(by_text.status, 0) << by_text.errors;
  EXPECT_NE(read_file(out()).find("updater_pubkey = \"" + expected + "\";"), std::string::npos);
}

TEST_F(GeneratorTest, ABadConfigurationFailsTheBuildSayingWhy) {
  struct Case {
    const char* name;
    std::function<void(GeneratorTest&)> change;
    std::string extra_arguments;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"misspelt window key",
       [](GeneratorTest& t) { t.edit("tessaro.conf.json", [](auto& j) { j["app"]["windows"][0]["widht"] = 1; }); }, "",
       "config.app.windows[0].widht is not a known setting"},
      {"version", [](GeneratorTest& t) { t.edit("tessaro.conf.json", [](auto& j) { j["version"] = "0.4"; }); }, "",
       "is not a semantic version"},
      {"no window",
       [](GeneratorTest& t) {
         t.edit("tessaro.conf.json", [](auto& j) { j["app"]["windows"] = ordered_json::array(); });
       },
       "", "must hold the main window"},
      {"line break in the policy",
       [](GeneratorTest& t) {
         t.edit("tessaro.conf.json", [](auto& j) { j["app"]["security"]["csp"] = "default-src 'self'\r\nX-Evil: 1"; });
       },
       "", "cannot go into a header"},
      {"web scheme as deep-link scheme",
       [](GeneratorTest& t) {
         t.edit("tessaro.conf.json", [](auto& j) { j["plugins"]["deep-link"]["desktop"]["schemes"][0] = "https"; });
       },
       "", "cannot be the program's own scheme"},
      {"development address",
       [](GeneratorTest& t) { t.edit("tessaro.conf.json", [](auto& j) { j["build"]["devUrl"] = "localhost:1420"; }); },
       "", "must be an absolute http or https address"},
      {"icon size",
       [](GeneratorTest& t) {
         t.edit("tessaro.conf.json", [](auto& j) { j["bundle"]["icon"][0] = "icons/16x16.png"; });
       },
       "", "must be 32 x 32 pixels"},
      {"plain-http update address",
       [](GeneratorTest& t) {
         t.edit("tessaro.conf.json", [](auto& j) { j["plugins"]["updater"]["endpoints"][0] = "http://x/"; });
       },
       "", "update addresses must use https"},
      {"unknown scope folder",
       [](GeneratorTest& t) {
         t.edit("capabilities/main.json", [](auto& j) { j["fsScope"]["allow"][0] = "$HOME/**"; });
       },
       "", "must start with one of"},
      {"command listed twice",
       [](GeneratorTest& t) {
         t.edit("capabilities/main.json", [](auto& j) { j["commands"]["shell"].push_back("open"); });
       },
       "", "a command is listed twice"},
      {"repeated key",
       [](GeneratorTest& t) {
         auto path = t.dir_ / "config/tessaro.conf.json";
         auto text = read_file(path);
         text.insert(text.find("\"identifier\""), "\"version\": \"0.5.0\",\n  ");
         write_file(path, text);
       },
       "", "the key \"version\" appears twice"},
      {"update key not base64", [](GeneratorTest&) {}, "--pubkey 'not a key'", "not base64 text"},
      {"update key not a minisign file", [](GeneratorTest&) {}, "--pubkey '" + base64("hello\nworld\n") + "'",
       "not a minisign public-key file"},
  };
  const auto pristine = read_file(dir_ / "config/tessaro.conf.json");
  const auto pristine_capability = read_file(dir_ / "config/capabilities/main.json");
  for (const auto& c : cases) {
    write_file(dir_ / "config/tessaro.conf.json", pristine);
    write_file(dir_ / "config/capabilities/main.json", pristine_capability);
    c.change(*this);
    auto result = generate_config(c.extra_arguments);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.errors.find(c.message), std::string::npos) << c.name << ": " << result.errors;
  }
}

TEST_F(GeneratorTest, AWebFolderWithoutItsPageIsRefused) {
  fs::create_directories(dir_ / "web/assets");
  write_file(dir_ / "web/assets/a.js", "1");
  auto result = run("assets --dist '" + (dir_ / "web").string() + "' --name t --out '" + (dir_ / "t.cpp").string() +
                    "' --blob '" + (dir_ / "t.bin").string() + "'");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.errors.find("holds no index.html: build the front end first"), std::string::npos) << result.errors;
  auto missing = run("assets --dist '" + (dir_ / "nowhere").string() + "' --name t --out '" +
                     (dir_ / "t.cpp").string() + "' --blob '" + (dir_ / "t.bin").string() + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.errors.find("does not exist"), std::string::npos) << missing.errors;
}
