// The way back after an update: what each start does with the install record, and the report of a new version.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "log/log.hpp"
#include "scratch_files.hpp"
#include "updater/rollback.hpp"

namespace fs = std::filesystem;
using namespace tessaro;
using namespace tessaro::updater;
using tessaro::test_support::read_file;
using tessaro::test_support::write_file;

namespace {

// The id of a process that has ended.
std::int64_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = scratch_.path() / "bin" / "tessaro-desktop";
    fs::create_directories(exe_.parent_path());
    write_file(exe_, "new program");
    write_file(previous_executable(exe_), "old program");
    record_file_ = install_record_file(scratch_.path());
  }

  void record(std::vector<std::int64_t> starts, std::optional<std::string> rolled_back = std::nullopt,
              std::string executable = {}) {
    ASSERT_TRUE(write_install_record(record_file_, {.executable = executable.empty() ? exe_.string() : executable,
                                                    .from_version = "0.4.0",
                                                    .to_version = "0.5.0",
                                                    .starts = std::move(starts),
                                                    .rolled_back = std::move(rolled_back)})
                    .ok());
  }

  test_support::ScratchDir scratch_;
  fs::path exe_;
  fs::path record_file_;
};

}  // namespace

TEST_F(RollbackTest, EachStartOfTheNewVersionCountsUntilTwoHaveEndedWithoutReporting) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> starts;
    StartVerdict verdict;
  };
  const std::int64_t self = ::getpid();
  const Case cases[] = {
      {"first start after the installation", {}, StartVerdict::Run},
      {"one start ended before reporting itself", {ended_process()}, StartVerdict::Run},
      // A second start while the first still runs (its page is not up yet): the first has not failed.
      {"an earlier start still runs", {ended_process(), static_cast<std::int64_t>(::getppid())}, StartVerdict::Run},
      // A restart replaces the process image and keeps the id.
      {"this process started it before a restart", {ended_process(), self}, StartVerdict::Run},
      {"two starts ended before reporting themselves",
       {ended_process(), ended_process()},
       StartVerdict::RunPreviousVersion},
  };
  for (const auto& c : cases) {
    write_file(exe_, "new program");
    write_file(previous_executable(exe_), "old program");
    record(c.starts);
    tessaro::log::Capture capture;
    EXPECT_EQ(settle_update_at_start(record_file_, exe_, "0.5.0"), c.verdict) << c.name;
    auto after = read_install_record(record_file_);
    ASSERT_TRUE(after.has_value()) << c.name;
    if (c.verdict == StartVerdict::Run) {
      EXPECT_EQ(read_file(exe_), "new program") << c.name;
      EXPECT_EQ(std::count(after->starts.begin(), after->starts.end(), self), 1)
          << c.name << ": this start is counted once";
      EXPECT_TRUE(capture.matching("tessaro_desktop::updater", "新版本无法启动，已恢复之前的版本").empty()) << c.name;
    } else {
      EXPECT_EQ(read_file(exe_), "old program") << c.name;
      EXPECT_FALSE(fs::exists(previous_executable(exe_))) << c.name;
      ASSERT_TRUE(after->rolled_back.has_value()) << c.name;
      EXPECT_EQ(*after->rolled_back, "version 0.5.0 ended 2 times before it reported itself");
      EXPECT_EQ(capture.matching("tessaro_desktop::updater", "新版本无法启动，已恢复之前的版本").size(), 1u) << c.name;
      // The previous version, started in its place, leaves the record for its updater to show.
      EXPECT_EQ(settle_update_at_start(record_file_, exe_, "0.4.0"), StartVerdict::Run);
      EXPECT_TRUE(fs::exists(record_file_));
    }
  }
}

TEST_F(RollbackTest, RecordsOfOtherProgramsOrPastStatesAreNotActedOn) {
  // Another installation's record (same data folder, another executable): left alone.
  record({ended_process(), ended_process()}, std::nullopt, "/opt/elsewhere/tessaro-desktop");
  EXPECT_EQ(settle_update_at_start(record_file_, exe_, "0.5.0"), StartVerdict::Run);
  EXPECT_EQ(read_file(exe_), "new program");
  EXPECT_TRUE(fs::exists(record_file_));
  EXPECT_FALSE(finish_update_trial(record_file_, exe_, "0.5.0").has_value());
  EXPECT_TRUE(fs::exists(record_file_));

  // The running version is the old one and nothing was rolled back: the installation never took effect.
  record({});
  EXPECT_EQ(settle_update_at_start(record_file_, exe_, "0.4.0"), StartVerdict::Run);
  EXPECT_FALSE(fs::exists(record_file_));
  EXPECT_FALSE(fs::exists(previous_executable(exe_)));

  // A restart that fails in a version the record does not name changes nothing.
  write_file(previous_executable(exe_), "old program");
  record({});
  EXPECT_FALSE(roll_back_failed_restart(record_file_, exe_, "0.3.0", "cannot start"));
  EXPECT_EQ(read_file(exe_), "new program");
}

TEST_F(RollbackTest, TheNewVersionReportingItselfEndsTheTrial) {
  record({::getpid()});
  EXPECT_FALSE(finish_update_trial(record_file_, exe_, "0.5.0").has_value());
  EXPECT_FALSE(fs::exists(previous_executable(exe_)));
  EXPECT_FALSE(fs::exists(record_file_));
  EXPECT_EQ(read_file(exe_), "new program");

  // A version that was put back answers its record once.
  record({}, "cannot start");
  auto shown = finish_update_trial(record_file_, exe_, "0.4.0");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->to_version, "0.5.0");
  EXPECT_EQ(shown->rolled_back, "cannot start");
  EXPECT_FALSE(finish_update_trial(record_file_, exe_, "0.4.0").has_value());
}
