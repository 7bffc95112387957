#include <gtest/gtest.h>

#include "framework/plugins/dialog_options.hpp"

using namespace tessaro::framework;

namespace {
InvokeRequest request(std::string_view body, std::string command = "plugin:dialog|open") {
  InvokeRequest r;
  r.command = std::move(command);
  r.body = nlohmann::json::parse(body);
  return r;
}
}  // namespace

TEST(DialogOptionsTest, ExtensionPatterns) {
  EXPECT_EQ(extension_pattern("pdf"), std::optional<std::string>("*.[pP][dD][fF]"));
  EXPECT_EQ(extension_pattern(".Mp4"), std::optional<std::string>("*.[mM][pP]4"));
  EXPECT_EQ(extension_pattern("tar.gz"), std::optional<std::string>("*.[tT][aA][rR].[gG][zZ]"));
  EXPECT_EQ(extension_pattern("*"), std::optional<std::string>("*"));
  for (std::string_view bad : {"", ".", "p*f", "a/b", "[ab]", "a?"})
    EXPECT_EQ(extension_pattern(bad), std::nullopt) << bad;
}

TEST(DialogOptionsTest, OpenOptions) {
  auto o = open_dialog_options(request(R"({"multiple": true, "title": "选择文件", "defaultPath": "/home/u",
      "filters": [{"name": "Images", "extensions": ["png", "JPG", "p*"]}, {"name": "Nothing usable", "extensions": ["/"]}]})"));
  ASSERT_TRUE(o.ok()) << o.error().text;
  EXPECT_TRUE(o->multiple);
  EXPECT_FALSE(o->directory);
  EXPECT_EQ(o->title, std::optional<std::string>("选择文件"));
  ASSERT_EQ(o->filters.size(), 1u);  // a filter left without patterns is dropped
  EXPECT_EQ(o->filters[0].patterns, (std::vector<std::string>{"*.[pP][nN][gG]", "*.[jJ][pP][gG]"}));

  auto defaults = open_dialog_options(request("{}"));
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->multiple);
  EXPECT_TRUE(defaults->filters.empty());

  auto wrong = open_dialog_options(request(R"({"directory": "yes"})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text,
            "invalid args `directory` for command `plugin:dialog|open`: expected a boolean, got a string");
  EXPECT_FALSE(open_dialog_options(request(R"({"filters": [{"name": "x"}]})")).ok());
}

TEST(DialogOptionsTest, MessageOptions) {
  auto o = message_dialog_options(
      request(R"({"message": "<b>not markup</b>", "kind": "warning"})", "plugin:dialog|message"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->message, "<b>not markup</b>");
  EXPECT_EQ(o->kind, "warning");
  EXPECT_FALSE(message_dialog_options(request(R"({"kind": "info"})", "plugin:dialog|message")).ok());
  EXPECT_FALSE(message_dialog_options(request(R"({"message": "m", "kind": "fatal"})", "plugin:dialog|message")).ok());
}

TEST(DialogOptionsTest, SaveStartReducesTheSuggestedNameToABareFileName) {
  auto folders = [](const std::string& p) { return p == "/home/u" || p == "/home/u/Downloads" || p == "/"; };
  struct Case {
    std::string_view path;
    std::optional<std::string> folder, name;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"report.pdf", std::nullopt, "report.pdf"},
      {"../../etc/passwd", std::nullopt, "passwd"},
      {"sub/dir/报告.pdf", std::nullopt, "报告.pdf"},
      {"/home/u/Downloads", "/home/u/Downloads", std::nullopt},
      {"/home/u/Downloads/a.txt", "/home/u/Downloads", "a.txt"},
      {"/no/such/folder/a.txt", std::nullopt, "a.txt"},
      {"/a.txt", "/", "a.txt"},
      {"/home/u/..", "/home/u", std::nullopt},
      {"name/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto start = save_start(c.path, folders);
    EXPECT_EQ(start.folder, c.folder) << c.path;
    EXPECT_EQ(start.name, c.name) << c.path;
  }
}
