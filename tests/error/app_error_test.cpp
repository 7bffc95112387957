#include <gtest/gtest.h>

#include "error/app_error.hpp"
#include "error/result.hpp"
#include "log/log.hpp"

using tessaro::AppError;
using tessaro::net::HttpError;

namespace {

HttpError presigned_failure() {
  HttpError e;
  e.code = 7;
  e.message = "error sending request";
  e.url = tessaro::net::redact_url(
      "https://AKIA:secret@bucket.example.test:9000/obj/part?X-Amz-Signature=deadbeef&X-Amz-Credential=AKIA#frag");
  e.causes = {"Failed to connect to bucket.example.test port 9000: Connection refused"};
  return e;
}

}  // namespace

TEST(AppErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    AppError error;
    std::string text;
  };
  const Case cases[] = {
      {AppError::http(presigned_failure()), "网络请求失败，请稍后重试"},
      {AppError::upload_network("tls", presigned_failure()), "UPLOAD_NETWORK:tls:网络请求失败，请稍后重试"},
      {AppError::io("open: No such file or directory"), "文件读写失败"},
      {AppError::json("expected value at line 1"), "数据解析失败"},
      {AppError::db("disk I/O error"), "本地数据库错误"},
      {AppError::api(404, "下载失败"), "服务端返回错误 404：下载失败"},
      {AppError::api(500, ""), "服务端返回错误 500："},
      {AppError::other("DESKTOP_SCHEME_INVALID"), "DESKTOP_SCHEME_INVALID"},
      {AppError::other(""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessaro::error_text(c.error), c.text) << c.error.debug();
  }
}

TEST(AppErrorTest, DebugFormNamesTheVariantAndKeepsTheSource) {
  auto e = AppError::upload_network("reset", presigned_failure());
  EXPECT_NE(e.debug().find("UploadNetwork"), std::string::npos);
  EXPECT_NE(e.debug().find("reset"), std::string::npos);
  ASSERT_TRUE(e.source_text().has_value());
  EXPECT_FALSE(AppError::api(400, "x").source_text().has_value());
}

TEST(AppErrorTest, FromHttpErrorLogsTheRawErrorWithoutCredentials) {
  tessaro::log::Capture capture;
  auto e = tessaro::from_http_error(presigned_failure());
  EXPECT_EQ(e.text(), "网络请求失败，请稍后重试");

  auto records = capture.matching("tessaro_desktop::error", "网络请求失败，原始错误仅入日志");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, tessaro::log::Level::Warn);
  auto logged = records[0].field("error");
  EXPECT_NE(logged.find("https://bucket.example.test:9000/obj/part"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Connection refused"), std::string::npos) << logged;
  for (const char* secret : {"X-Amz-Signature", "deadbeef", "secret", "AKIA", "frag"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " leaked in " << logged;
  }
}

TEST(AppErrorTest, RedactUrlTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://h/p?sig=1", "https://h/p"},
      {"https://u:p@h:8443/a/b", "https://h:8443/a/b"},
      {"https://h/p?next=https://u@x/", "https://h/p"},
      {"http://h", "http://h"},
      {"https://h/p#token=abc", "https://h/p"},
      {"not a url?x=1", "not a url"},
      {"https:/user:pass@host/x?sig=1", "https://host/x"},  // one slash: curl still sends the user-info
      {"HTTPS:user:pass@host:8443", "host:8443"},           // no address to curl: all up to the '@' goes
      {"http://[::1]:8080/a/../b", "http://[::1]:8080/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(tessaro::net::redact_url(c.in), c.out) << c.in;
}

TEST(AppErrorTest, UploadNetworkKindsInTheirOrder) {
  struct Case {
    bool timed_out;
    std::string cause;
    std::string kind;
  };
  const Case cases[] = {
      {true, "SSL certificate problem", "timeout"},  // a time-out wins whatever the text says
      {false, "SSL certificate problem: unable to get local issuer", "tls"},
      {false, "Connection closed by certificate check", "tls"},  // certificate before closed
      {false, "Connection reset by peer", "reset"},
      {false, "Send failure: Broken pipe", "reset"},
      {false, "Failed to connect: Connection refused", "connect"},
  };
  for (const auto& c : cases) {
    tessaro::log::Capture capture;
    HttpError raw;
    raw.message = "error sending request";
    raw.timed_out = c.timed_out;
    raw.causes = {c.cause};
    auto e = tessaro::upload_network_error(raw);
    EXPECT_EQ(e.text(), "UPLOAD_NETWORK:" + c.kind + ":网络请求失败，请稍后重试") << c.cause;
    auto records = capture.matching("tessaro_desktop::error", "分片上传网络失败，原始错误仅入日志");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("kind"), c.kind);
  }
}

namespace {
tessaro::Result<int> parse_positive(int v) {
  if (v <= 0) return AppError::other("NOT_POSITIVE");
  return v;
}
tessaro::Result<int> doubled(int v) { return TRY(parse_positive(v)) * 2; }
}  // namespace

TEST(ResultTest, TryPassesTheErrorUp) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "NOT_POSITIVE");
}
