#include <gtest/gtest.h>

#include "framework/args.hpp"

using namespace tessaro::framework;

namespace {

InvokeRequest json_request(std::string_view body_text, std::string command = "put_part") {
  InvokeRequest r;
  r.command = std::move(command);
  r.body = nlohmann::json::parse(body_text);
  return r;
}

std::string error_of(const ArgResult<std::uint64_t>& r) { return r.ok() ? std::string("<ok>") : r.error().text; }

}  // namespace

TEST(ArgsTest, UnsignedIntegerRules) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> value;  // nothing: rejected
    const char* detail;                  // part of the rejection text
  };
  const Case cases[] = {
      {R"({"start": 0})", 0, ""},
      {R"({"start": 42})", 42, ""},
      {R"({"start": 18446744073709551615})", 18446744073709551615ull, ""},
      {R"({"start": 18446744073709551616})", std::nullopt, "beyond 18446744073709551615"},
      {R"({"start": 1.5})", std::nullopt, "a fraction"},
      {R"({"start": 1.0})", std::nullopt, "floating-point"},
      {R"({"start": 1e3})", std::nullopt, "floating-point"},
      {R"({"start": -1})", std::nullopt, "a negative number (-1)"},
      {R"({"start": -0.5})", std::nullopt, "a negative number"},
      {R"({"start": "12"})", std::nullopt, "got a string"},
      {R"({"start": true})", std::nullopt, "got a boolean"},
      {R"({"start": null})", std::nullopt, "got null"},
      {R"({"start": [1]})", std::nullopt, "got an array"},
      {R"({"end": 1})", std::nullopt, "missing required key"},
  };
  for (const auto& c : cases) {
    auto request = json_request(c.body);
    auto result = arg<std::uint64_t>(request, "start");
    if (c.value) {
      ASSERT_TRUE(result.ok()) << c.body << ": " << error_of(result);
      EXPECT_EQ(*result, *c.value) << c.body;
    } else {
      ASSERT_FALSE(result.ok()) << c.body;
      // The framework's own text names the command and the key.
      EXPECT_EQ(result.error().text.rfind("invalid args `start` for command `put_part`: ", 0), 0u)
          << result.error().text;
      EXPECT_NE(result.error().text.find(c.detail), std::string::npos) << c.body << " -> " << result.error().text;
    }
  }
}

TEST(ArgsTest, TextsBooleansListsAndAnyValue) {
  auto request = json_request(R"({"path": "/tmp/a b", "n": 5, "flag": false, "paths": ["/a", "/b"], "mixed": ["/a", 3],
                                 "extra": {"ignored": true}, "payload": {"x": [1, 2]}})",
                              "scan_upload_paths");
  EXPECT_EQ(*arg<std::string>(request, "path"), "/tmp/a b");
  EXPECT_EQ(arg<std::string>(request, "n").error().text,
            "invalid args `n` for command `scan_upload_paths`: expected a string, got an integer");
  EXPECT_FALSE(*arg<bool>(request, "flag"));
  EXPECT_EQ(arg<bool>(request, "path").error().text,
            "invalid args `path` for command `scan_upload_paths`: expected a boolean, got a string");
  EXPECT_EQ(*arg<std::vector<std::string>>(request, "paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(
      arg<std::vector<std::string>>(request, "mixed").error().text,
      "invalid args `mixed` for command `scan_upload_paths`: expected a list of strings, got an integer at index 1");
  EXPECT_EQ((*arg<nlohmann::json>(request, "payload"))["x"][1], 2);
}

TEST(ArgsTest, OptionalArgumentsAcceptMissingAndNull) {
  auto request = json_request(R"({"limit": null, "parentId": "p1", "bad": -3})", "list_local_index");
  EXPECT_EQ(*optional_arg<std::uint64_t>(request, "limit"), std::nullopt);
  EXPECT_EQ(*optional_arg<std::uint64_t>(request, "absent"), std::nullopt);
  EXPECT_EQ(*optional_arg<std::string>(request, "parentId"), std::optional<std::string>("p1"));
  auto bad = optional_arg<std::uint64_t>(request, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text,
            "invalid args `bad` for command `list_local_index`: expected an unsigned 64-bit integer, got a negative "
            "number (-3)");
}

TEST(ArgsTest, RawBodyOrNonObjectWhereJsonIsExpected) {
  InvokeRequest raw;
  raw.command = "read_file_bytes";
  raw.body = Bytes{1, 2, 3};
  EXPECT_EQ(
      arg<std::string>(raw, "path").error().text,
      "invalid args `path` for command `read_file_bytes`: expected a JSON object of arguments, got a raw request body");
  EXPECT_FALSE(optional_arg<std::uint64_t>(raw, "limit").ok());

  auto array = json_request("[1, 2]", "file_info");
  EXPECT_EQ(arg<std::string>(array, "path").error().text,
            "invalid args `path` for command `file_info`: expected a JSON object of arguments, got an array");
}
