// Whole update runs against the stand-in's update service over https, with packages signed by Debian's
// minisign under a throwaway key: check, download, verify, cache, retries, skip, restore and install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "loopback_peer.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "standin_process.hpp"
#include "state/app_state.hpp"
#include "updater/rollback.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaro;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

namespace {

int run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// A package the updater accepts as an executable for this machine: a real one (/bin/true) with a tag after
// it, so that every release's bytes differ.
std::string program(const std::string& tag) { return read_file("/bin/true") + tag; }

// Polls `ready` until it holds or the limit passes; the limit only bounds a failing test.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit = 30s) {
  // The steady clock is not moved by changes of the system time. The deadline is looked at only
  // after ready has said no, so even a limit of zero tries the condition once.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The stand-in's fault rule holding back the answers to update checks.
json slowed_check(int delay_ms) {
  // The rule matches the update check alone and is used up after one answer. A test can therefore
  // hold back one check and run the next at full speed without removing the rule.
  return {{"match", {{"kind", "api"}, {"method", "GET"}, {"path", "/v1/app/update"}}},
          {"action", {{"delayMs", delay_ms}}},
          {"times", 1}};
}

// A fixture whose service outlives the single test while all else is rebuilt. SetUp makes the
// folder, the keys, the state and then the updater, in that order, because the updater reads the
// key file and takes the state pointer. TearDown releases the updater before it removes the
// folder.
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
    // The updater is given the public half of key a only. Key b is as well formed but unknown to
    // it, and serves for a release by another signer.
    for (const char* name : {"a", "b"})
      ASSERT_EQ(run("minisign -G -W -f -p " + (dir_ / name).string() + ".pub -s " + (dir_ / name).string() + ".key"),
                0);
    ASSERT_EQ(run("openssl base64 -A -in " + (dir_ / "a.pub").string() + " -out " + (dir_ / "a.pub.b64").string()), 0);
    // The service is shared by the suite, so faults, releases and reports of the previous test
    // must go before this one counts anything.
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
    // The folder of a failed test is kept for inspection. A skipped test has an empty path here,
    // because SetUp returned before it made a folder.
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::shared_ptr<updater::Updater> make_updater(const char* running_version = "0.4.0") {
    // The key, the version, the path and the size limit are taken at this moment, so a later
    // change of the fixture's fields has no effect on this updater. The retry delays are
    // milliseconds to keep failing downloads quick, and the interval of one hour leaves room for
    // just the first automatic check within a test.
    updater::UpdaterOptions options{
        .facility = {.public_key_base64 = read_file(dir_ / "a.pub.b64"),
                     .current_version = *context::SemVer::parse(running_version),
                     .executable = executable_.empty() ? dir_ / "bin" / "tessaro-desktop" : executable_,
                     .install_record = dir_ / "data" / "update-install.json",
                     .max_package_bytes = max_package_bytes_},
        .app_data_dir = dir_ / "data",
        // NOTE: the sink, not the fixture: an automatic check loop outlives its test (it sleeps, holding its updater).
        .emit = [sink = sink_](const nlohmann::ordered_json& payload) -> Status {
          // Events can come from the automatic loop while the test thread reads them, so the list
          // is guarded here and in told_phases.
          std::lock_guard lock(sink->mutex);
          sink->events.push_back(payload);
          return {};
        },
        .restart = [sink = sink_] { ++sink->restarts; },
        .first_retry_delay = 10ms,
        .second_retry_delay = 20ms,
        .check_interval = 1h};
    return updater::Updater::create(state_, std::move(options));
  }

  // A release: `package` served for `version`, signed by key `signer` over `signed_package` (the served bytes
  // when empty) with the trusted comment `comment` ("tessaro <version> linux-x86_64" when empty).
  // `edit_signature`, when given, alters the signature file's text before it is published.
  struct Release {
    std::string version;
    std::string package;
    const char* signer = "a";
    bool mandatory = true;
    std::string signed_package = {};
    std::function<std::string(std::string)> edit_signature = nullptr;
    std::string comment = {};
    std::string url = {};  // empty: the stand-in's downloads
  };
  void publish(const Release& r) {
    auto file = dir_ / ("pkg-" + r.version);
    // What is signed can differ from what is served: with other signed bytes the signature is
    // genuine but belongs to a different package. An empty string means that both are the same.
    write_file(file, r.signed_package.empty() ? r.package : r.signed_package);
    fs::remove(fs::path(file.string() + ".minisig"));
    auto comment = r.comment.empty() ? "tessaro " + r.version + " linux-x86_64" : r.comment;
    ASSERT_EQ(
        run("minisign -S -s " + (dir_ / r.signer).string() + ".key -m " + file.string() + " -t '" + comment + "'"), 0);
    auto signature = read_file(file.string() + ".minisig");
    if (r.edit_signature) signature = r.edit_signature(signature);
    // The package is uploaded first and the service answers with its address, which the manifest
    // needs. A release with an address of its own uploads nothing.
    auto url = r.url.empty()
                   ? standin_->hook("PUT", "downloads/pkg-" + r.version, nullptr, r.package)["url"].get<std::string>()
                   : r.url;
    json manifest = {{"version", r.version},
                     {"notes", "test release"},
                     {"pub_date", "2026-12-16T00:00:00Z"},
                     {"mandatory", r.mandatory},
                     {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    standin_->hook("PUT", "update", {{"manifest", manifest}});
  }
  void publish(const std::string& version, const std::string& package, bool mandatory = true) {
    publish({.version = version, .package = package, .mandatory = mandatory});
  }

  // Nothing of a refused release was kept: the program, the cache and the memory are as before.
  void expect_nothing_replaced(const std::string& name) {
    EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop"), "old program") << name;
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "tessaro-desktop.previous")) << name;
    EXPECT_FALSE(fs::exists(dir_ / "data/update-cache/package.bin")) << name << ": a refused package was cached";
    EXPECT_FALSE(fs::exists(dir_ / "data/update-cache/package.bin.part")) << name << ": a refused download was left";
    EXPECT_FALSE(fs::exists(dir_ / "data/update-install.json")) << name;
    EXPECT_EQ(state_->pending_update.get(), nullptr) << name;
  }

  // Runs a manual check to its end before returning. A failed run is recorded as a test failure
  // and gives an empty JSON value, so tests that expect an error call check_update themselves.
  nlohmann::ordered_json check() {
    auto result = rt::block_on(updater_->check_update(standin_->api_base(), "cn"));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    return result.ok() ? result.value() : nlohmann::ordered_json();
  }

  std::string phase() { return updater_->update_state()["phase"].get<std::string>(); }

  // The phases the page was told, each run of equal phases once.
  std::vector<std::string> told_phases() {
    std::lock_guard lock(sink_->mutex);
    std::vector<std::string> out;
    // Only neighbours are merged: checking, downloading at 10, downloading at 50 and
    // readyToInstall give three entries, while a second checking later on is kept.
    for (auto& e : sink_->events)
      if (out.empty() || out.back() != e["phase"]) out.push_back(e["phase"]);
    return out;
  }

  // How often the fault rule `id` has fired (a request it matched has arrived).
  int fired(const json& rule) {
    // The service is asked anew at each call, so this can be polled. The -1 for an unknown rule
    // differs from 0, a rule that has not fired yet.
    auto faults = standin_->hook("GET", "faults")["faults"];
    for (auto& f : faults)
      if (f["id"] == rule["id"]) return f["fired"].get<int>();
    return -1;
  }

  // A new process of the program on the same data folder and database file.
  void restart_process(const char* running_version = "0.4.0") {
    // The updater goes first, then a new state replaces the old one: the pending package and the
    // status start empty, and what the database and the data folder hold carries over. The new
    // state also has scheduler_started unset, so a test that wants no automatic loop must set it
    // again.
    updater_.reset();
    state_ = std::make_shared<AppState>();
    state_->device_id = "0b7e3f6a-1111-4222-8333-444455556666";
    state_->local_index = LocalIndex::open(dir_ / "tessaro.db").release_value();
    state_->http_client = net::HttpClient::create({.connect_timeout = 15s}).release_value();
    updater_ = make_updater(running_version);
  }

  std::vector<std::string> report_stages() {
    std::vector<std::string> out;
    for (auto& r : reports()) out.push_back(r["stage"].get<std::string>() + (r["ok"].get<bool>() ? "" : " failed"));
    return out;
  }

  // The service wraps each report in a record, whose report entry is taken out here. If it has
  // none yet, the default is an empty list.
  std::vector<json> reports() {
    auto update = standin_->hook("GET", "update");
    std::vector<json> out;
    for (auto& r : update.value("reports", json::array())) out.push_back(r.at("report"));
    return out;
  }

  static test_support::StandinProcess* standin_;
  fs::path dir_;
  fs::path executable_;  // empty: bin/tessaro-desktop of the test's folder
  std::uint64_t max_package_bytes_ = updater::kDefaultMaxPackageBytes;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<updater::Updater> updater_;
  // What the updater told the page, and its restarts.
  struct Sink {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> events;
    std::atomic<int> restarts{0};
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};
test_support::StandinProcess* UpdateServiceTest::standin_ = nullptr;

}  // namespace

TEST_F(UpdateServiceTest, CheckDownloadVerifyCacheAndInstall) {
  const std::string package = program(std::string(300000, 'p'));
  publish("0.5.0", package);

  auto status = check();
  EXPECT_EQ(status["phase"], "readyToInstall");
  EXPECT_EQ(status["version"], "0.5.0");
  EXPECT_EQ(status["mandatory"], true);
  EXPECT_EQ(status["fallbackUrl"], standin_->api_base() + "/app/download?edition=cn&platform=linux-x86_64");
  // Progress arrived as whole percents, at most once each, ending at 100.
  std::vector<int> percents;
  for (auto& e : sink_->events)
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

  // Installation replaces the program, keeps the old one under a second name, writes the install
  // record, drops the cache and asks for a restart. Here the restart only raises a counter, so the
  // test process goes on and can look at the result.
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop"), package);
  EXPECT_TRUE(fs::status(dir_ / "bin" / "tessaro-desktop").permissions() == fs::perms(0755));
  EXPECT_EQ(sink_->restarts, 1);
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache"));
  // The way back is kept until the new version reports itself.
  EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop.previous"), "old program");
  auto record = updater::read_install_record(dir_ / "data" / "update-install.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->executable, (dir_ / "bin" / "tessaro-desktop").string());
  EXPECT_EQ(std::make_pair(record->from_version, record->to_version),
            std::make_pair(std::string("0.4.0"), std::string("0.5.0")));
  EXPECT_FALSE(record->rolled_back.has_value());
  auto after = reports();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["stage"], "install");
  EXPECT_EQ(after[1]["installMethod"], "upgrade");
}

TEST_F(UpdateServiceTest, NoUpdateAndSkippedVersion) {
  standin_->hook("DELETE", "update");
  EXPECT_EQ(check()["phase"], "noUpdate");
  publish("0.5.0", program("skipped"));
  // The skip is remembered for this one version, so the automatic check below answers noUpdate
  // although 0.5.0 is newer than 0.4.0. Neither that nor a check without a release sends a report.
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
    std::function<std::string(std::string)> edit_signature;
  };
  const std::string good = program(std::string(5000, 'x'));
  std::string flipped = good;
  flipped[100] ^= 0x01;
  // Line `line` (from 0) of the signature file with one base64 character changed (a bit of what it encodes).
  auto flip_in_line = [](int line) {
    return [line](std::string text) {
      std::size_t at = 0;
      for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
      at += 20;
      text[at] = text[at] == 'A' ? 'B' : 'A';
      return text;
    };
  };
  auto change_comment = [](std::string text) {
    auto at = text.find("trusted comment: tessaro 0.5.0 linux-x86_64");
    EXPECT_NE(at, std::string::npos);
    // The 30 replaced characters are the 17 of the label with its space and the 13 of the name and
    // version. The platform behind them stays, so the altered comment still has the usual form.
    text.replace(at, 30, "trusted comment: tessaro 0.9.9");
    return text;
  };
  const Case cases[] = {
      {"flipped package bit", flipped, good, "a", nullptr},
      {"flipped signature bit", good, "", "a", flip_in_line(1)},
      {"trusted comment changed", good, "", "a", change_comment},
      {"flipped global signature bit", good, "", "a", flip_in_line(3)},
      {"signed by another key", good, "", "b", nullptr},
  };
  for (const auto& c : cases) {
    // Every case publishes the same version, so what the previous case left must go: the reset
    // empties the report list, and clearing the failure count stops an earlier failure from
    // sending the check straight to fallback.
    standin_->hook("POST", "reset");
    updater_ = make_updater();
    (void)state_->local_index->set_meta("update_failures", "");
    publish({.version = "0.5.0",
             .package = c.served,
             .signer = c.signer,
             .signed_package = c.signed_bytes,
             .edit_signature = c.edit_signature});
    auto status = check();
    EXPECT_EQ(status["phase"], "fallback") << c.name;
    EXPECT_EQ(status["error"], "更新包校验失败") << c.name;
    auto sent = reports();
    // A package that fails verification is not fetched again: one report, where a failing download
    // gives three.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["stage"], "verify") << c.name;
    EXPECT_EQ(sent[0]["ok"], false) << c.name;
    expect_nothing_replaced(c.name);
  }
}

TEST_F(UpdateServiceTest, FailedDownloadsRetryThenFallBack) {
  publish("0.5.0", program("package bytes"));
  // A null count keeps the rule in force for all requests, so each attempt meets the 500.
  standin_->hook("POST", "faults",
                 {{"match", {{"kind", "downloads"}}}, {"action", {{"status", 500}}}, {"times", nullptr}});
  tessaro::log::Capture capture;
  auto status = check();
  EXPECT_EQ(status["phase"], "fallback");
  EXPECT_EQ(status["error"], "更新服务暂时不可用");
  // Three attempts are made, each raising the stored count by one, with a wait after the first and
  // the second. That gives a count of 3, two retry warnings and three reports.
  EXPECT_EQ(state_->local_index->get_meta("update_failures").value(), "0.5.0:3");
  EXPECT_EQ(capture.matching("tessaro_desktop::updater", "更新包下载失败，退避重试").size(), 2u);
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& r : sent) EXPECT_EQ(r["stage"], "download");

  // A later automatic check of the same version goes straight to fallback without a download.
  auto run = rt::block_on(updater_->check_and_download(standin_->api_base(), "cn"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(updater_->update_state()["phase"], "fallback");
  // The stored count already stands at the limit of 3, so the run ends in fallback without trying.
  // No new failure happened, hence the null error and an unchanged number of reports.
  EXPECT_TRUE(updater_->update_state()["error"].is_null());
  EXPECT_EQ(reports().size(), 3u);
}

TEST_F(UpdateServiceTest, CachedPackageIsRestoredAtStartAndVerifiedBeforeInstall) {
  const std::string package = program("cached program " + std::string(1000, 'c'));
  publish("0.5.0", package, false);
  EXPECT_EQ(check()["phase"], "readyToInstall");

  // A new process: fresh state, same data folder.
  auto index = state_->local_index;
  // The database handle is carried over while status and pending package start empty, so what is
  // ready afterwards can only come from the cache folder.
  state_ = std::make_shared<AppState>();
  state_->device_id = "0b7e3f6a-1111-4222-8333-444455556666";
  state_->local_index = index;
  state_->http_client = net::HttpClient::create({.connect_timeout = 15s}).release_value();
  // No automatic check loop here: its first check would race the tampering below.
  state_->scheduler_started = true;
  updater_ = make_updater();
  // With the loop marked as started, this call still restores the cached package but begins no
  // automatic check. The status is complete when it returns, so no waiting is needed.
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  auto status = updater_->update_state();
  EXPECT_EQ(status["phase"], "readyToInstall");
  EXPECT_EQ(status["version"], "0.5.0");
  EXPECT_EQ(status["mandatory"], false);

  // The cached bytes are tampered with on disk: installation re-verifies and refuses them.
  write_file(dir_ / "data/update-cache/package.bin", "evil");
  updater_ = make_updater();
  // Both are emptied so that the next start restores from the altered cache and does not work with
  // the package already held in memory.
  state_->pending_update.set(nullptr);
  state_->updater_status.set({});
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  // The refusal comes from the check of the bytes at installation, not from the metadata, which
  // still names a newer version. It leaves the program alone, deletes the cache and asks for no
  // restart.
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().text().find("signature"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop"), "old program");
  EXPECT_EQ(updater_->update_state()["phase"], "failed");
  EXPECT_EQ(updater_->update_state()["error"], "更新包校验失败");
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache")) << "a package that does not verify is deleted";
  EXPECT_EQ(sink_->restarts, 0);
}

TEST_F(UpdateServiceTest, AnOlderCachedPreReleaseIsNotOfferedAtStart) {
  // The restore at start compares versions as the check does: 0.4.0-rc.1 comes before the running 0.4.0.
  struct Case {
    const char* cached;
    bool restored;
  };
  const Case cases[] = {{"0.4.0-rc.1", false}, {"0.4.1-rc.1", true}, {"0.4.0", false}, {"0.5.0", true}};
  state_->scheduler_started = true;  // no automatic check: only the restore is under test
  // The cache is written by hand, with no signature, since the decision at start rests on the
  // version in the metadata. 0.4.1-rc.1 is restored because it comes before 0.4.1 but after the
  // running 0.4.0; 0.4.0 itself is not newer and goes.
  for (const auto& c : cases) {
    const auto cache = dir_ / "data/update-cache";
    fs::create_directories(cache);
    write_file(cache / "package.bin", program(c.cached));
    write_file(cache / "meta.json", std::string(R"({"version":")") + c.cached + R"(","mandatory":false})");
    state_->updater_status.set({});
    state_->pending_update.set(nullptr);
    updater_->start_update_scheduler(standin_->api_base(), "cn");
    EXPECT_EQ(phase(), c.restored ? "readyToInstall" : "idle") << c.cached;
    EXPECT_EQ(fs::exists(cache), c.restored) << c.cached << ": the cache of a version not newer goes";
    EXPECT_EQ(state_->pending_update.get() != nullptr, c.restored) << c.cached;
    fs::remove_all(cache);
  }
}

TEST_F(UpdateServiceTest, AnUnusablePartialPackageIsReplacedAndTheNextCheckWorks) {
  const std::string package = program("after an unusable entry");
  publish("0.5.0", package);
  const auto cache = dir_ / "data/update-cache";
  const auto part = cache / "package.bin.part";
  const auto elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(elsewhere, part); }},
      {"a link to nowhere", [&] { fs::create_symlink(dir_ / "nowhere", part); }},
      {"a folder with contents",
       [&] {
         fs::create_directories(part / "inner");
         write_file(part / "inner" / "file", "x");
       }},
      {"a read-only file of another owner",
       [&] {
         write_file(part, "someone else's");
         fs::permissions(part, fs::perms::owner_read);
         // Only root may give a file away, so for other users the case is a read-only file of
         // their own. The read-only mode does not keep it from being removed: that depends on the
         // folder's permissions.
         if (geteuid() == 0) ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(cache);
    fs::create_directories(cache);
    write_file(elsewhere, "not the updater's");
    c.make();
    auto status = check();
    EXPECT_EQ(status["phase"], "readyToInstall") << c.name << ": " << status;
    EXPECT_TRUE(read_file(cache / "package.bin") == package) << c.name << ": the cached package";
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to a regular file would pass as the
    // package.
    ASSERT_EQ(::lstat((cache / "package.bin").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, geteuid()) << c.name << ": the package is a file of this user";
    EXPECT_EQ(read_file(elsewhere), "not the updater's") << c.name << ": a link was followed";
    // Asking for the status of the link itself matters here: a plain exists follows links and
    // would call one that leads nowhere absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << c.name;
  }
}

TEST_F(UpdateServiceTest, AnEntryThatCannotBeRemovedFailsWithItsNameAndReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes any entry of its own folder";
  publish("0.5.0", program("blocked"));
  const auto part = dir_ / "data/update-cache/package.bin.part";
  fs::create_directories(part / "locked");
  write_file(part / "locked" / "file", "x");
  // Mode 0500 lets the folder be listed and entered but nothing in it be deleted, so the recursive
  // removal of the partial entry fails inside it.
  fs::permissions(part / "locked", fs::perms(0500));
  auto status = check();
  // The mode is restored before the first assertion, so the folder can be deleted however the test
  // ends.
  fs::permissions(part / "locked", fs::perms(0700));
  EXPECT_EQ(status["phase"], "fallback");
  auto sent = reports();
  ASSERT_FALSE(sent.empty());
  auto error = sent.back()["error"].get<std::string>();
  EXPECT_NE(error.find(part.string()), std::string::npos) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

TEST_F(UpdateServiceTest, AFailedOpeningSaysWhyItFailed) {
  // The file is opened on the blocking pool and the download resumes elsewhere: the reason must come along.
  publish("0.5.0", program("reason"));
  auto facility = updater::UpdateFacility::create({.public_key_base64 = read_file(dir_ / "a.pub.b64"),
                                                   .current_version = *context::SemVer::parse("0.4.0"),
                                                   .executable = dir_ / "bin" / "tessaro-desktop"})
                      .release_value();
  auto offered = rt::block_on(
      facility->check(standin_->api_base() +
                      "/app/update?edition=cn&platform=linux-x86_64&current=0.4.0&deviceId=" + state_->device_id));
  ASSERT_TRUE(offered.ok() && offered.value()) << (offered.ok() ? "none" : offered.error().text());
  // The parent folder does not exist, so creating the file fails, and the reason must follow the
  // path in the same text.
  const auto file = dir_ / "no-such-folder" / "package.bin.part";
  auto downloaded = rt::block_on(facility->download(**offered, file, {}));
  ASSERT_FALSE(downloaded.ok());
  EXPECT_NE(downloaded.error().text().find(file.string() + ": No such file or directory"), std::string::npos)
      << downloaded.error().text();
}

#ifdef TESSARO_TEST_DEV_CA
TEST_F(UpdateServiceTest, RedirectsToHttpAreRefusedForTheManifestAndThePackage) {
  std::filesystem::path ca_path = TESSARO_TEST_DEV_CA;
  // The https peer needs a certificate from the development CA, and issuing one takes the private
  // key, so the certificate alone is not enough to run this test.
  std::ifstream cert_in(ca_path), key_in(ca_path.parent_path() / "ca.key");
  if (!cert_in || !key_in) GTEST_SKIP() << "no development CA key beside " << ca_path;
  auto development_ca = test_support::TestCa::from_pem(std::string((std::istreambuf_iterator<char>(cert_in)), {}),
                                                       std::string((std::istreambuf_iterator<char>(key_in)), {}));
  ASSERT_TRUE(development_ca);
  const std::string package = program("redirected");
  // The plain peer would answer with the signed package itself. A client that followed the package
  // redirect would get usable bytes, so what stops it is the rule about leaving https.
  test_support::LoopbackPeer plain([&](test_support::Exchange& c) { c.respond(200, {}, package); });
  // Whatever the path, the answer is a 302 to the plain peer. It comes over TLS with a certificate
  // issued by the development CA, so that the connection itself succeeds and only the redirect is
  // at issue.
  test_support::LoopbackPeer secure(
      [&](test_support::Exchange& c) {
        auto to = c.request().target.starts_with("/package") ? plain.url("/package") : plain.url("/manifest");
        c.respond(302, {{"Location", to}}, "");
      },
      {.tls = development_ca->issue_loopback()});

  // The manifest: the check's redirect to http is refused.
  auto facility = updater::UpdateFacility::create({.public_key_base64 = read_file(dir_ / "a.pub.b64"),
                                                   .current_version = *context::SemVer::parse("0.4.0"),
                                                   .executable = dir_ / "bin" / "tessaro-desktop"})
                      .release_value();
  auto checked = rt::block_on(facility->check(secure.url("/app/update?edition=cn")));
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().text().find("it would leave https"), std::string::npos) << checked.error().text();

  // The package: offered at an https address that redirects to http; nothing is downloaded or cached.
  publish({.version = "0.5.0", .package = package, .url = secure.url("/package")});
  auto status = check();
  EXPECT_NE(status["phase"], "readyToInstall");
  auto sent = reports();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0]["error"].get<std::string>().find("it would leave https"), std::string::npos) << sent[0]["error"];
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache/package.bin"));
  EXPECT_TRUE(plain.requests().empty()) << "a request went out over http";
  EXPECT_GE(secure.requests().size(), 2u);
}
#endif

TEST_F(UpdateServiceTest, InstallIntoAFolderThatCannotBeWrittenFails) {
  // A system-wide install: a folder this user cannot write (for root, sysfs refuses new files).
  const bool root = geteuid() == 0;
  // Permission bits do not stop root, so a read-only mode would let the install succeed there.
  const fs::path folder = root ? fs::path("/sys") : dir_ / "bin";
  executable_ = folder / "tessaro-desktop";
  updater_ = make_updater();
  publish("0.5.0", program("system-wide"));
  EXPECT_EQ(check()["phase"], "readyToInstall");
  // The folder is closed only around the installation. It is opened again before the first
  // assertion that can end the test, so the cleanup works even then.
  if (!root) fs::permissions(folder, fs::perms(0555));
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  if (!root) fs::permissions(folder, fs::perms(0755));
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().text().find("cannot write to " + folder.string()), std::string::npos)
      << installed.error().text();
  auto status = updater_->update_state();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["fallbackUrl"], standin_->api_base() + "/app/download?edition=cn&platform=linux-x86_64")
      << "the user is offered the manual download";
  if (!root) EXPECT_EQ(read_file(executable_), "old program");
  EXPECT_EQ(sink_->restarts, 0);
}

TEST_F(UpdateServiceTest, CancelDuringTheAutomaticCheckAbortsItAndFreesTheLock) {
  publish("0.5.0", program("package after a cancelled check"));
  const auto fallback = standin_->api_base() + "/app/download?edition=cn&platform=linux-x86_64";
  updater_->cancel_check();
  EXPECT_EQ(phase(), "idle") << "no automatic check yet: nothing to cancel";
  EXPECT_TRUE(told_phases().empty());

  // The automatic check's answer is held back for far longer than the test runs.
  auto rule = standin_->hook("POST", "faults", slowed_check(60000));
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  // The cancel must hit a request that is under way. The fired count proves that the service has
  // received it, which the phase alone would not.
  ASSERT_TRUE(wait_until([&] { return fired(rule) == 1; })) << "the automatic check did not ask the service";
  EXPECT_EQ(phase(), "checking");
  updater_->cancel_check();
  auto status = updater_->update_state();
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_EQ(status["fallbackUrl"], fallback) << "the cancel keeps the fallback address";

  // The held request is cut at once rather than waited for.
  ASSERT_TRUE(wait_until([&] {
    auto entries = standin_->hook("GET", "requests?method=GET&pathPrefix=/v1/app/update")["entries"];
    return entries.size() == 1 && entries[0]["completed"] == false;
  })) << "the cancelled check's request is still open";

  // The aborted run let go of the update lock and sets nothing more: a check now runs at once, and the page
  // heard nothing between the cancel and that check.
  EXPECT_EQ(check()["phase"], "readyToInstall");
  // The slowed rule was used up by the cancelled request, so the second check ran without delay.
  // The single idle between the two runs is the cancel's own event.
  EXPECT_EQ(told_phases(), (std::vector<std::string>{"checking", "idle", "checking", "downloading", "readyToInstall"}));
  EXPECT_EQ(report_stages(), (std::vector<std::string>{"launch", "download"})) << "an aborted check reports nothing";
}

TEST_F(UpdateServiceTest, CancelDuringADownloadStopsNothingAndDropsTheHandle) {
  const std::string package = program(std::string(400000, 'd'));
  publish("0.5.0", package);
  // 400 kB at 200 kB/s: the automatic check spends about two seconds downloading.
  standin_->hook("POST", "faults",
                 {{"match", {{"kind", "downloads"}}}, {"action", {{"throttleBytesPerSec", 200000}}}, {"times", 1}});
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  // Waiting for any phase past checking, and then asserting downloading, makes a run that failed
  // stop here at once and not after the full limit.
  ASSERT_TRUE(wait_until([&] { return phase() != "idle" && phase() != "checking"; }));
  ASSERT_EQ(phase(), "downloading");
  updater_->cancel_check();
  EXPECT_EQ(phase(), "downloading") << "a download is not cancelled";
  ASSERT_TRUE(wait_until([&] { return phase() == "readyToInstall"; })) << "the download did not go on to the end";
  EXPECT_EQ(read_file(dir_ / "data/update-cache/package.bin"), package);
  EXPECT_EQ(told_phases(), (std::vector<std::string>{"checking", "downloading", "readyToInstall"}));

  // That cancel used up the loop's handle: one during a manual check finds nothing to stop and leaves the
  // status alone; the manual check ends with the cached package.
  auto rule = standin_->hook("POST", "faults", slowed_check(3000));
  // The manual check runs on another thread, since this one must cancel while that check waits for
  // its answer.
  auto manual =
      std::async(std::launch::async, [&] { return rt::block_on(updater_->check_update(standin_->api_base(), "cn")); });
  ASSERT_TRUE(wait_until([&] { return fired(rule) == 1; }));
  updater_->cancel_check();
  EXPECT_EQ(phase(), "checking");
  auto result = manual.get();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value()["phase"], "readyToInstall");
  // Still one download report: the manual check found the package of 0.5.0 in the cache and did
  // not fetch it again.
  EXPECT_EQ(report_stages(), (std::vector<std::string>{"launch", "download"}));
}

TEST_F(UpdateServiceTest, AFailedInstallKeepsThePackageAndTheQuitInstallsIt) {
  const std::string package = program(std::string(2000, 'q'));
  publish("0.5.0", package);
  EXPECT_EQ(check()["phase"], "readyToInstall");

  // A folder where the program should be: the final rename fails, for any user.
  const auto exe = dir_ / "bin" / "tessaro-desktop";
  fs::remove(exe);
  // A folder with contents cannot be replaced by renaming a file over it, and root is no
  // exception. The failure comes late in the installation, so the loop below looks for temporary
  // files left beside it.
  fs::create_directories(exe / "in-the-way");
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  ASSERT_FALSE(installed.ok());
  const auto text = installed.error().text();
  auto status = updater_->update_state();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["version"], "0.5.0");
  EXPECT_EQ(status["mandatory"], true);
  EXPECT_EQ(status["error"], updater::classify_update_error(text));
  EXPECT_EQ(status["fallbackUrl"], standin_->api_base() + "/app/download?edition=cn&platform=linux-x86_64");
  EXPECT_EQ(sink_->restarts, 0);
  for (auto& entry : fs::directory_iterator(dir_ / "bin"))
    EXPECT_EQ(entry.path().filename(), "tessaro-desktop") << "a temporary file was left behind";
  // The attempt is reported as install first and its failure follows as a second report, so a
  // successful install report alone does not prove that the program was replaced.
  EXPECT_EQ(report_stages(), (std::vector<std::string>{"download", "install", "install failed"}));
  EXPECT_EQ(reports().back()["error"], text);

  // The package stayed pending: quitting installs it, without a restart, report or cache change.
  fs::remove_all(exe);
  write_file(exe, "old program");
  updater_->install_pending_on_exit();
  EXPECT_EQ(read_file(exe), package);
  EXPECT_EQ(sink_->restarts, 0);
  EXPECT_EQ(state_->pending_update.get(), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "data/update-cache/package.bin")) << "the next start clears the cache";
  EXPECT_EQ(reports().size(), 3u);

  // That next start runs the new version: the cache of a version not newer than it goes.
  EXPECT_EQ(read_file(dir_ / "bin" / "tessaro-desktop.previous"), "old program");
  // The running version is now 0.5.0, equal to the cached one, so the cache is not newer and is
  // removed. The same start finds the install record naming 0.5.0 as its target and ends the
  // trial.
  restart_process("0.5.0");
  state_->scheduler_started = true;
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache"));
  EXPECT_EQ(phase(), "idle");
  // The new version reported itself (its page started the updater): the way back is no longer kept.
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "tessaro-desktop.previous"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "update-install.json"));
}

TEST_F(UpdateServiceTest, QuitInstallsOnlyAVerifiedUnskippedPackageWithItsRelease) {
  publish("0.5.0", program("skipped or unattached package"));
  EXPECT_EQ(check()["phase"], "readyToInstall");
  const auto exe = dir_ / "bin" / "tessaro-desktop";

  // Skipped while the package was already pending (a check stored it after the skip).
  ASSERT_TRUE(state_->local_index->set_meta("update_skip_version", "0.5.0").ok());
  // The skip was written straight to the database, so the package is still pending in memory and
  // the quit itself has to honour the skip. It installs nothing and also drops the package.
  updater_->install_pending_on_exit();
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_EQ(state_->pending_update.get(), nullptr);

  // Restored from the cache at start while the service no longer offers it: no release to install with.
  ASSERT_TRUE(state_->local_index->set_meta("update_skip_version", "").ok());
  standin_->hook("DELETE", "update");
  restart_process();
  state_->scheduler_started = true;
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  ASSERT_EQ(phase(), "readyToInstall");
  // The restored package is ready at once, while the check that could complete it with a release
  // runs on its own. Waiting until the service has seen that check makes sure it was asked and had
  // nothing to offer.
  ASSERT_TRUE(wait_until([&] { return !standin_->hook("GET", "update")["checks"].empty(); }));
  updater_->install_pending_on_exit();
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_EQ(report_stages(), (std::vector<std::string>{"download"}));

  // Restored from a cache altered on disk and completed with the release the service offers again: the quit
  // verifies it once more, installs nothing and deletes the cache.
  publish("0.5.0", program("skipped or unattached package"));
  write_file(dir_ / "data/update-cache/package.bin", "altered on disk");
  restart_process();
  state_->scheduler_started = true;
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  // The quit needs the release for its signature. Without this wait it could end early, as in the
  // previous part, and not reach the verification.
  ASSERT_TRUE(wait_until([&] {
    auto pending = state_->pending_update.get();
    return pending && pending->update.has_value();
  })) << "the restored package was not completed with the offered release";
  tessaro::log::Capture capture;
  updater_->install_pending_on_exit();
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_FALSE(fs::exists(dir_ / "data/update-cache")) << "a package that does not verify is deleted";
  auto warned = capture.matching("tessaro_desktop::updater", "关窗自动安装失败，留给下次启动重试");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("err").find("signature"), std::string::npos) << warned[0].field("err");
}

TEST_F(UpdateServiceTest, CheckAnswersTable) {
  struct Case {
    const char* name;
    json fault;  // null: the release is answered as published
    const char* phase;
    const char* error;           // the user text, or null
    const char* reported_error;  // a word of the raw text in the "check" report; null: nothing reported
  };
  // A 204 means no release and is not an error, so nothing is reported. The 503 is matched by the
  // status rule, the dropped connection by the wording of the request error, and a manifest
  // without linux-x86_64 fits no rule and gets the text for unknown errors.
  const Case cases[] = {
      {"no release", {{"status", 204}}, "noUpdate", nullptr, nullptr},
      {"service error", {{"status", 503}}, "failed", "更新服务暂时不可用", "status 503"},
      {"manifest without this platform",
       {{"status", 200}, {"body", {{"version", "0.6.0"}, {"platforms", json::object()}}}},
       "failed",
       "未知错误",
       "linux-x86_64"},
      {"connection dropped", {{"drop", true}}, "failed", "网络连接失败", "error sending request"},
  };
  for (const auto& c : cases) {
    standin_->hook("POST", "reset");
    publish("0.5.0", program("answers"));
    standin_->hook("POST", "faults",
                   {{"match", {{"kind", "api"}, {"method", "GET"}, {"path", "/v1/app/update"}}},
                    {"action", c.fault},
                    {"times", nullptr}});
    auto status = check();
    EXPECT_EQ(status["phase"], c.phase) << c.name;
    // The fault answers in place of the published 0.5.0, so the status has no version to name, not
    // even in the case whose body says 0.6.0.
    EXPECT_TRUE(status["version"].is_null()) << c.name;
    EXPECT_EQ(status["error"], c.error ? json(c.error) : json(nullptr)) << c.name;
    auto sent = reports();
    if (!c.reported_error) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["stage"], "check") << c.name;
    EXPECT_EQ(sent[0]["ok"], false) << c.name;
    // With no usable offer there is no target, so the running version fills both fields.
    EXPECT_EQ(sent[0]["targetVersion"], "0.4.0") << c.name;
    EXPECT_EQ(sent[0]["fromVersion"], "0.4.0") << c.name;
    EXPECT_NE(sent[0]["error"].get<std::string>().find(c.reported_error), std::string::npos)
        << c.name << ": " << sent[0]["error"];
  }

  // An unusable address ends the run with its error, leaves the status checking and reports nothing.
  struct Unusable {
    const char* api_base;
    const char* error;
  };
  // The first address parses but is not https, the second has an unclosed bracket and the third
  // has no host. The phase has already gone to checking when they are refused, and nothing sets it
  // back.
  const Unusable unusable[] = {
      {"http://127.0.0.1:9/v1", "update endpoint must use https: http://127.0.0.1:9/v1/app/update?"},
      {"https://[::1/v1", "update endpoint is not a valid URL: https://[::1/v1/app/update?"},
      {"https:///v1", "update endpoint is not a valid URL: https:///v1/app/update?"},
  };
  standin_->hook("DELETE", "update/records");
  for (const auto& u : unusable) {
    auto run = rt::block_on(updater_->check_update(u.api_base, "cn"));
    ASSERT_FALSE(run.ok()) << u.api_base;
    // Only the start is compared, since a search anchored at position 0 succeeds just for a
    // prefix; the query string after the question mark is left open.
    EXPECT_EQ(run.error().text().rfind(u.error, 0), 0u) << run.error().text();
    EXPECT_EQ(phase(), "checking") << u.api_base;
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(UpdateServiceTest, LaunchReportOnlyOnTheFirstStartOfAFreshInstallation) {
  standin_->hook("DELETE", "update");
  struct Start {
    const char* name;
    const char* stored_before;  // last_seen_version written before the start, or null
    bool launch_report;
  };
  // A null in the second column does not mean an empty database on the second start: the first
  // start has stored 0.4.0 by then. The third overwrites it with 0.3.0, which is older than the
  // running version and so counts as an upgrade.
  const Start starts[] = {
      {"first start of a fresh installation", nullptr, true},
      {"second start", nullptr, false},
      {"start after an upgrade", "0.3.0", false},
  };
  bool first = true;
  for (const auto& s : starts) {
    if (!first) restart_process();  // the database file now exists before the start
    first = false;
    if (s.stored_before) ASSERT_TRUE(state_->local_index->set_meta("last_seen_version", s.stored_before).ok());
    standin_->hook("DELETE", "update/records");
    updater_->start_update_scheduler(standin_->api_base(), "cn");
    // The loop works in the background. Reaching noUpdate shows that its first check is over, and
    // the reports are read after that.
    ASSERT_TRUE(wait_until([&] { return phase() == "noUpdate"; })) << s.name;
    EXPECT_EQ(state_->local_index->get_meta("last_seen_version").value(), "0.4.0") << s.name;
    auto sent = standin_->hook("GET", "update")["reports"];
    ASSERT_EQ(sent.size(), s.launch_report ? 1u : 0u) << s.name;
    if (s.launch_report) {
      EXPECT_EQ(sent[0]["raw"], R"({"deviceId":")" + state_->device_id +
                                    R"(","edition":"cn","error":null,"fromVersion":null,"installMethod":"fresh",)"
                                    R"("ok":true,"platform":"linux-x86_64","stage":"launch","targetVersion":"0.4.0"})");
    }
  }
}

TEST_F(UpdateServiceTest, RefusedReleasesReplaceNothing) {
  // The limit is picked up by the updaters made inside the loop, not by the one from SetUp. The
  // small packages must stay below 100000 bytes with /bin/true inside, while the filler alone
  // takes the big one over.
  max_package_bytes_ = 100000;
  const std::string good = program("release 0.5.0");
  const std::string big = program(std::string(150000, 'b'));
  const std::vector<std::string> verify_failed = {"verify failed"};
  const std::vector<std::string> three_failed_downloads = {"download failed", "download failed", "download failed"};
  struct Case {
    const char* name;
    Release release;
    json fault;  // on the package download; null: none
    const char* phase;
    const char* error;
    std::vector<std::string> reports;
  };
  // The first four releases carry a valid signature and are wrong only in the trusted comment, so
  // the comparison with version and platform is what refuses them. The truncated package is signed
  // over the whole file and fails as a signature. The script is signed correctly and fails as an
  // executable. Without an announced length the limit has to be found by counting the received
  // bytes. The plain http address is refused in the check, so no download takes place.
  const Case cases[] = {
      {"an older release labelled newer",
       {.version = "0.5.0", .package = program("release 0.3.0"), .comment = "tessaro 0.3.0 linux-x86_64"},
       nullptr,
       "fallback",
       "更新包校验失败",
       verify_failed},
      {"another platform's package",
       {.version = "0.5.0", .package = good, .comment = "tessaro 0.5.0 darwin-x86_64"},
       nullptr,
       "fallback",
       "更新包校验失败",
       verify_failed},
      {"a trusted comment naming another version",
       {.version = "0.5.0", .package = good, .comment = "tessaro 0.6.0 linux-x86_64"},
       nullptr,
       "fallback",
       "更新包校验失败",
       verify_failed},
      {"a trusted comment without the platform",
       {.version = "0.5.0", .package = good, .comment = "tessaro 0.5.0"},
       nullptr,
       "fallback",
       "更新包校验失败",
       verify_failed},
      {"a truncated package",
       {.version = "0.5.0", .package = good.substr(0, good.size() / 2), .signed_package = good},
       nullptr,
       "fallback",
       "更新包校验失败",
       verify_failed},
      {"a non-ELF file signed correctly",
       {.version = "0.5.0", .package = "#!/bin/sh\necho tessaro 0.5.0\n"},
       nullptr,
       "fallback",
       "更新包校验失败",
       verify_failed},
      {"a package over the cap",
       {.version = "0.5.0", .package = big},
       nullptr,
       "fallback",
       "未知错误",
       three_failed_downloads},
      {"a package over the cap without an announced length",
       {.version = "0.5.0", .package = big},
       {{"headers", {{"content-length", nullptr}}}},
       "fallback",
       "未知错误",
       three_failed_downloads},
      {"a package address over plain http",
       {.version = "0.5.0", .package = good, .url = "http://updates.example.test/tessaro-desktop"},
       nullptr,
       "failed",
       "未知错误",
       {"check failed"}},
  };
  for (const auto& c : cases) {
    standin_->hook("POST", "reset");
    updater_ = make_updater();
    (void)state_->local_index->set_meta("update_failures", "");
    publish(c.release);
    if (!c.fault.is_null())
      standin_->hook("POST", "faults", {{"match", {{"kind", "downloads"}}}, {"action", c.fault}, {"times", nullptr}});
    auto status = check();
    EXPECT_EQ(status["phase"], c.phase) << c.name;
    EXPECT_EQ(status["error"], c.error) << c.name;
    EXPECT_EQ(report_stages(), c.reports) << c.name;
    // Exceeding the limit counts as a failed download and is tried three times, in contrast to a
    // failed verification.
    if (c.reports == three_failed_downloads) {
      EXPECT_NE(reports()[0]["error"].get<std::string>().find("larger than the limit of 100000 bytes"),
                std::string::npos)
          << c.name << ": " << reports()[0]["error"];
    }
    // Nor does anything install it: the quit finds nothing pending.
    updater_->install_pending_on_exit();
    expect_nothing_replaced(c.name);
  }
}

TEST_F(UpdateServiceTest, TheFacilityNeverInstallsAVersionNotNewerThanTheRunningOne) {
  const std::string package = program("release 0.4.0");
  publish({.version = "0.4.0", .package = package});
  write_file(dir_ / "pkg", package);
  auto facility = updater::UpdateFacility::create({.public_key_base64 = read_file(dir_ / "a.pub.b64"),
                                                   .current_version = *context::SemVer::parse("0.4.0"),
                                                   .executable = dir_ / "bin" / "tessaro-desktop",
                                                   .install_record = dir_ / "data" / "update-install.json"})
                      .release_value();
  // The manifest is read back from the service to get the real address and signature. The update
  // object is then built by hand, so install is reached without a check having offered the
  // version.
  auto manifest = standin_->hook("GET", "update")["release"]["manifest"];
  updater::UpdateObject same{.version = "0.4.0",
                             .manifest = manifest,
                             .package_url = manifest["platforms"]["linux-x86_64"]["url"],
                             .signature = manifest["platforms"]["linux-x86_64"]["signature"]};
  // The package passes verification here, so the refusal that follows can only come from the
  // version comparison in install.
  ASSERT_TRUE(facility->verify_file(same, dir_ / "pkg").ok()) << "a release that is valid in itself";
  auto installed = facility->install(same, dir_ / "pkg");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text(), "install refused: version 0.4.0 is not newer than the running version 0.4.0");
  expect_nothing_replaced("the running version again");
}

TEST_F(UpdateServiceTest, AVersionThatCouldNotStartIsShownAndNotInstalledAgain) {
  const std::string package = program("release that will not start");
  publish("0.5.0", package);
  EXPECT_EQ(check()["phase"], "readyToInstall");
  auto installed = rt::block_on(updater_->install_pending_update(standin_->api_base(), "cn"));
  ASSERT_TRUE(installed.ok()) << installed.error().text();

  // The restart could not start the new executable: the old process puts itself back.
  const auto exe = dir_ / "bin" / "tessaro-desktop";
  const auto record_file = dir_ / "data" / "update-install.json";
  tessaro::log::Capture capture;
  // The install record names 0.4.0 as the version left behind, and that is the version still
  // running when a restart fails. The saved program is moved back, so the second copy is gone
  // afterwards.
  ASSERT_TRUE(updater::roll_back_failed_restart(record_file, exe, "0.4.0", "cannot start: Exec format error"));
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_FALSE(fs::exists(updater::previous_executable(exe)));
  auto warned = capture.matching("tessaro_desktop::updater", "新版本无法启动，已恢复之前的版本");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("version"), "0.5.0");
  EXPECT_EQ(warned[0].field("error"), "cannot start: Exec format error");

  // The previous version starts again and its page starts the updater: the status shows the failure, and the
  // automatic checks no longer install that version (the manual download is offered instead).
  restart_process();
  state_->scheduler_started = true;
  // The status comes from the record and is set by this call. Leaving out the automatic loop keeps
  // a check from replacing it before it is read.
  updater_->start_update_scheduler(standin_->api_base(), "cn");
  auto status = updater_->update_state();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["version"], "0.5.0");
  EXPECT_EQ(status["error"], updater::kRolledBackText);
  EXPECT_EQ(status["fallbackUrl"], standin_->api_base() + "/app/download?edition=cn&platform=linux-x86_64");
  EXPECT_FALSE(fs::exists(record_file)) << "the failure is shown once";
  standin_->hook("DELETE", "update/records");
  // Version 0.5.0 is still offered and still newer than 0.4.0, so only the memory of the rollback
  // can hold the download back.
  ASSERT_TRUE(rt::block_on(updater_->check_and_download(standin_->api_base(), "cn")).ok());
  EXPECT_EQ(phase(), "fallback");
  EXPECT_TRUE(report_stages().empty()) << "nothing was downloaded again";
  EXPECT_EQ(read_file(exe), "old program");
}
