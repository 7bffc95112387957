#include "window_behavior/close_preference.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "scratch_files.hpp"

namespace tessaro::window_behavior {
namespace {

namespace fs = std::filesystem;

class ClosePreferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = LocalIndex::open(dir_ / "tessaro.db");
    ASSERT_TRUE(index.ok()) << index.error().debug();
    state_.local_index = index.release_value();
  }

  std::optional<std::string> stored() { return state_.local_index->get_meta(kCloseActionKey).value(); }

  test_support::ScratchDir dir_;
  AppState state_;
};

TEST_F(ClosePreferenceTest, NothingStoredReadsAsNone) {
  auto preference = close_preference(state_);
  ASSERT_TRUE(preference.ok());
  EXPECT_FALSE(*preference);
}

TEST_F(ClosePreferenceTest, StoresAndReadsBothChoices) {
  for (std::string action : {"tray", "exit"}) {
    ASSERT_TRUE(set_close_preference(state_, action).ok());
    auto preference = close_preference(state_);
    ASSERT_TRUE(preference.ok());
    EXPECT_EQ(*preference, action);
  }
}

TEST_F(ClosePreferenceTest, RefusesAnythingButExactlyExitOrTray) {
  ASSERT_TRUE(set_close_preference(state_, "tray").ok());
  using namespace std::string_view_literals;
  for (std::string_view bad :
       {"quit"sv, "Tray"sv, "EXIT"sv, " tray"sv, "tray "sv, ""sv, "tray\n"sv, "exi"sv, "tray\0"sv}) {
    auto status = set_close_preference(state_, bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(error_text(status.error()), "不支持的关闭去向");
    EXPECT_EQ(stored(), "tray") << "the stored choice is unchanged";
  }
}

TEST_F(ClosePreferenceTest, AStoredValueThatIsNotAChoiceReadsAsNoneAndStays) {
  ASSERT_TRUE(state_.local_index->set_meta(kCloseActionKey, "TRAY").ok());
  auto preference = close_preference(state_);
  ASSERT_TRUE(preference.ok());
  EXPECT_FALSE(*preference);
  EXPECT_EQ(stored(), "TRAY");
}

TEST_F(ClosePreferenceTest, DatabaseFailuresReject) {
  ASSERT_TRUE(
      state_.local_index->with_connection([](db::Connection& c) { return c.exec("DROP TABLE app_meta"); }).ok());
  auto read = close_preference(state_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(error_text(read.error()), "本地数据库错误");
  auto write = set_close_preference(state_, "exit");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(error_text(write.error()), "本地数据库错误");
  // An invalid choice is refused before the database is touched.
  EXPECT_EQ(error_text(set_close_preference(state_, "quit").error()), "不支持的关闭去向");
}

}  // namespace
}  // namespace tessaro::window_behavior
