// Whole update runs against the stand-in's update service over https, with packages signed by Debian's
// minisign under a throwaway key: check, download, verify, cache, retries, skip, restore and install.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "standin_process.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaro;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

int run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

class UpdateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!test_support::StandinProcess::available(&why)) return;
    standin_ = new test_support::StandinProcess();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    if (!standin_) GTEST_SKIP() << "the stand-in service is not installed";
    char pattern[] = "/tmp/tessaro-update-XXXXXX";
    dir_ = mkdtemp(pattern);
    for (const char* name : {"a", "b"})
      ASSERT_EQ(run("minisign -G -W -f -p " + (dir_ / name).string() + ".pub -s " + (dir_ / name).string() + ".key"), 0);
    ASSERT_EQ(run("openssl base64 -A -in " + (dir_ / "a.pub").string() + " -out " + (dir_ / "a.pub.b64").string()), 0);
    standin_->hook("POST", "reset");

    state_ = std::make_shared<AppState>();
    state_->device_id = "0b7e3f6a-1111-4222-8333-444455556666";
    state_->local_index = LocalIndex::open(dir_ / "tessaro.db").release_value();
    state_->http_client = net::HttpClient::create({.connect_timeout = 15s}).release_value();
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin" / "tessaro-desktop", "old program");
    updater_ = make_updater();
  }

  void TearDown() override {
    updater_.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::shared_ptr<updater::Updater> make_updater() {
    updater::UpdaterOptions options{
        .facility = {.public_key_base64 = read_file(dir_ / "a.pub.b64"),
                     .current_version = *context::SemVer::parse("0.4.0"),
                     .executable = dir_ / "bin" / "tessaro-desktop"},
        .app_data_dir = dir_ / "data",
        .emit = [this](const nlohmann::ordered_json& payload) -> Status {
          std::lock_guard lock(events_mutex_);
          events_.push_back(payload);
          return {};
        },
        .restart = [this] { ++restarts_; },
        .first_retry_delay = 10ms,
        .second_retry_delay = 20ms,
        .check_interval = 1h};
    return updater::Updater::create(state_, std::move(options));
  }

  // Publishes `package` as version `version`, signed by key `signer` (optionally with another trusted comment).
  void publish(const std::string& version, const std::string& package, const char* signer = "a",
               bool mandatory = true, const std::string& signed_package = {}) {
    auto file = dir_ / ("pkg-" + version);
    write_file(file, signed_package.empty() ? package : signed_package);
    fs::remove(fs::path(file.string() + ".minisig"));
    ASSERT_EQ(run("minisign -S -s " + (dir_ / signer).string() + ".key -m " + file.string() + " -t 'tessaro " +
                  version + "'"),
              0);
    auto signature = read_file(file.string() + ".minisig");
    auto url = standin_->hook("PUT", "downloads/pkg-" + version, nullptr, package)["url"].get<std::string>();
    json manifest = {{"version", version},
                     {"notes", "test release"},
                     {"pub_date", "2026-12-16T00:00:00Z"},
                     {"mandatory", mandatory},
                     {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    standin_->hook("PUT", "update", {{"manifest", manifest}});
  }

  nlohmann::ordered_json check() {
    auto result = rt::block_on(updater_->check_update(standin_->api_base(), "cn"));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    return result.ok() ? result.value() : nlohmann::ordered_json();
  }

  std::vector<json> reports() {
    auto update = standin_->hook("GET", "update");
    std::vector<json> out;
    for (auto& r : update.value("reports", json::array())) out.push_back(r.at("report"));
    return out;
  }

  static test_support::StandinProcess* standin_;
  fs::path dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<updater::Updater> updater_;
  std::mutex events_mutex_;
  std::vector<nlohmann::ordered_json> events_;
  int restarts_ = 0;
};
test_support::StandinProcess* UpdateServiceTest::standin_ = nullptr;

}  // namespace

TEST_F(UpdateServiceTest, CheckDownloadVerifyCacheAndInstall) {
  const std::string package = "#!/bin/sh\necho tessaro 0.5.0\n" + std::string(300000, 'p');
  publish("0.5.0", package);

  auto status = check();
  EXPECT_EQ(status["phase"], "readyToInstall");
  EXPECT_EQ(status["version"], "0.5.0");
  EXPECT_EQ(status["mandatory"], true);
  EXPECT_EQ(status["fallbackUrl"], standin_->api_base() + "/app/download?edition=cn&platform=linux-x86_64");
  // Progress arrived as whole percents, at most once each, ending at 100.
  std::vector<int> percents;
  for (auto& e : events_)
    if (e["phase"] == "downloading" && !e["progress"].is_null()) percents.push_back(e["progress"].get<int>());
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(read_file(dir_ / "data/update-cache/package.bin"), package);
  EXPECT_EQ(read_file(dir_ / "data/update-cache/meta.json"), R"({"version":"0.5.0","mandatory":true})");

  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stage"], "download");
  EXPECT_EQ(sent[0]["ok"], true);
  EXPECT_EQ(sent[0]["platform"], "linux-x86_64");
  EXPECT_EQ(sent[0]["deviceId"], state_->device_id);

  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop"), package);
  EXPECT_TRUE(fs::status(dir_ / "bin" / "tessaro-desktop").permissions() == fs::perms(0755));
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache"));
  auto after = reports();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["stage"], "install");
  EXPECT_EQ(after[1]["installMethod"], "upgrade");
}

TEST_F(UpdateServiceTest, NoUpdateAndSkippedVersion) {
  standin_->hook("DELETE", "update");
  EXPECT_EQ(check()["phase"], "noUpdate");
  publish("0.5.0", "package");
  updater_->skip_update("0.5.0");
  // check_update clears the skip first, so only the automatic check honours it.
  auto status = rt::block_on(updater_->check_and_download(standin_->api_base(), "cn"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(updater_->update_state()["phase"], "noUpdate");
  EXPECT_TRUE(reports().empty());
}

TEST_F(UpdateServiceTest, TamperedPackagesEndInFallbackWithTheVerifyText) {
  struct Case {
    const char* name;
    std::string served;
    std::string signed_bytes;
    const char* signer;
  };
  const std::string good = "program bytes " + std::string(5000, 'x');
  std::string flipped = good;
  flipped[100] ^= 0x01;
  const Case cases[] = {
      {"flipped package bit", flipped, good, "a"},
      {"signed by another key", good, "", "b"},
  };
  for (const auto& c : cases) {
    standin_->hook("POST", "reset");
    updater_ = make_updater();
    (void)state_->local_index->set_meta("update_failures", "");
    publish("0.5.0", c.served, c.signer, true, c.signed_bytes);
    auto status = check();
    EXPECT_EQ(status["phase"], "fallback") << c.name;
    EXPECT_EQ(status["error"], "更新包校验失败") << c.name;
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["stage"], "verify");
    EXPECT_EQ(sent[0]["ok"], false);
  }
}

TEST_F(UpdateServiceTest, FailedDownloadsRetryThenFallBack) {
  publish("0.5.0", "package bytes");
  standin_->hook("POST", "faults", {{"match", {{"kind", "downloads"}}}, {"action", {{"status", 500}}}, {"times", nullptr}});
  tessaro::log::Capture capture;
  auto status = check();
  EXPECT_EQ(status["phase"], "fallback");
  EXPECT_EQ(status["error"], "更新服务暂时不可用");
  EXPECT_EQ(state_->local_index->get_meta("update_failures").value(), "0.5.0:3");
  EXPECT_EQ(capture.matching("tessaro_desktop::updater", "更新包下载失败，退避重试").size(), 2u);
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& r : sent) EXPECT_EQ(r["stage"], "download");

  // A later automatic check of the same version goes straight to fallback without a download.
  auto run = rt::block_on(updater_->check_and_download(standin_->api_base(), "cn"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(updater_->update_state()["phase"], "fallback");
  EXPECT_TRUE(updater_->update_state()["error"].is_null());
  EXPECT_EQ(reports().size(), 3u);
}

TEST_F(UpdateServiceTest, CachedPackageIsRestoredAtStartAndVerifiedBeforeInstall) {
  const std::string package = "cached program " + std::string(1000, 'c');
  publish("0.5.0", package, "a", false);
  EXPECT_EQ(check()["phase"], "readyToInstall");

  // A new process: fresh state, same data folder.
  auto index = state_->local_index;
  state_ = std::make_shared<AppState>();
  state_->device_id = "0b7e3f6a-1111-4222-8333-444455556666";
  state_->local_index = index;
  state_->http_client = net::HttpClient::create({.connect_timeout = 15s}).release_value();
  // No automatic check loop here: its first check would race the tampering below.
  state_->scheduler_started = true;
  updater_ = make_updater();
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  auto status = updater_->update_state();
  EXPECT_EQ(status["phase"], "readyToInstall");
  EXPECT_EQ(status["version"], "0.5.0");
  EXPECT_EQ(status["mandatory"], false);

  // The cached bytes are tampered with on disk: installation re-verifies and refuses them.
  write_file(dir_ / "data/update-cache/package.bin", "evil");
  updater_ = make_updater();
  state_->pending_update.set(nullptr);
  state_->updater_status.set({});
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().text().find("signature"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop"), "old program");
  EXPECT_EQ(updater_->update_state()["phase"], "failed");
  EXPECT_EQ(updater_->update_state()["error"], "更新包校验失败");
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache")) << "a package that does not verify is deleted";
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateServiceTest, InstallIntoAFolderThatCannotBeWrittenFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes any folder; the permission check cannot fail";
  publish("0.5.0", "package");
  EXPECT_EQ(check()["phase"], "readyToInstall");
  fs::permissions(dir_ / "bin", fs::perms(0555));
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  fs::permissions(dir_ / "bin", fs::perms(0755));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(updater_->update_state()["phase"], "failed");
}
