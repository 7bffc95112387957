#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "commands/transfer_commands.hpp"
#include "framework/ipc.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "static_file.hpp"
#include "transfer/registry.hpp"

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using tessaro::operator||;
using tessaro::operator&&;
using namespace tessaro::test;
using namespace tessaro::test_support;
using namespace tessaro::commands;
using tessaro::AppError;
using tessaro::AppState;
using tessaro::error_text;
using tessaro::Status;

namespace {

struct Fixture {
  AppState state;
  ScratchDir tmp;
  Fixture() {
    state.http_client = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();
    state.transfers = std::make_shared<tessaro::transfer::TransferRegistry>();
  }
};

template <class T>
std::string text_of(const tessaro::Result<T>& result) {
  return result.ok() ? "ok" : error_text(result.error());
}

// A FIFO fed by the test: the hash's reads wait for the test's writes and never reach an end by themselves,
// so only a cancel (or close()) can finish the hash.
class Feed {
 public:
  explicit Feed(fs::path path) : path_(std::move(path)) {
    std::signal(SIGPIPE, SIG_IGN);  // the reader may leave first
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    opener_ = std::thread([this] { fd_ = ::open(path_.c_str(), O_WRONLY); });
  }
  ~Feed() {
    if (opener_.joinable()) opener_.join();
    close();
  }
  // Blocking: returns once the reader has taken most of the MiB.
  void write_mib() {
    if (opener_.joinable()) opener_.join();
    std::string chunk(1 << 20, 'f');
    for (std::string_view rest = chunk; !rest.empty();) {
      auto n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (opener_.joinable()) opener_.join();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread opener_;
};

// Blocking work on the blocking pool. NOTE: only reference captures cross into run_blocking (see
// transfer_commands.cpp on g++ 12 and closures in co_await expressions).
template <class Work>
rt::Task<void> off_thread(Work work) {
  co_await rt::run_blocking([&work] { work(); });
}

}  // namespace

TEST(HashFileCommandTest, OneCancelMidFileStopsEveryHashOfTheTask) {
  Fixture f;
  Feed first(f.tmp / "a"), second(f.tmp / "b");
  auto texts = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    auto hash = [&](const Feed& feed) -> rt::Task<std::string> {
      HashFileArgs args{feed.path(), "up-1"};
      co_return text_of(co_await hash_file(f.state, std::move(args)));
    };
    auto feed_then_cancel = [&]() -> rt::Task<void> {
      co_await (off_thread([&] { first.write_mib(); }) && off_thread([&] { second.write_mib(); }));
      TaskIdArgs cancel{"up-1"};
      co_await cancel_upload(f.state, std::move(cancel));
      // Wake the reads that wait for data; the check before the next read sees the cancel.
      co_await (off_thread([&] { first.write_mib(); }) && off_thread([&] { second.write_mib(); }));
    };
    auto both = [&]() -> rt::Task<std::vector<std::string>> {
      auto [a, b] = co_await (hash(first) && hash(second));
      co_return std::vector<std::string>{a, b};
    };
    co_return co_await (both() && feed_then_cancel());
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"上传已取消", "上传已取消"}));
}

TEST(HashFileCommandTest, ARemovalDoesNotStopAHash) {
  Fixture f;
  Feed feed(f.tmp / "a");
  auto digest = rt::block_on([&]() -> rt::Task<std::string> {
    auto hash = [&]() -> rt::Task<std::string> {
      HashFileArgs args{feed.path(), "up-2"};
      auto result = co_await hash_file(f.state, std::move(args));
      co_return result.ok() ? result.value() : error_text(result.error());
    };
    auto feed_remove_end = [&]() -> rt::Task<void> {
      co_await off_thread([&] { feed.write_mib(); });
      TaskIdArgs finish{"up-2"};
      co_await finish_upload(f.state, std::move(finish));
      co_await off_thread([&] {
        feed.write_mib();
        feed.close();
      });
    };
    co_return co_await (hash() && feed_remove_end());
  }());
  write_file(f.tmp / "same", std::string(2 << 20, 'f'));
  auto expected = rt::block_on(hash_file(f.state, {(f.tmp / "same").string(), "other"}));
  EXPECT_EQ(digest, expected.value());
}

TEST(HashFileCommandTest, CancelBeforeAndFileErrors) {
  Fixture f;
  write_file(f.tmp / "f", "abc");
  EXPECT_EQ(rt::block_on(hash_file(f.state, {(f.tmp / "f").string(), "x"})).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  rt::block_on(cancel_upload(f.state, {"y"}));
  EXPECT_EQ(text_of(rt::block_on(hash_file(f.state, {(f.tmp / "f").string(), "y"}))), "上传已取消");
  EXPECT_EQ(text_of(rt::block_on(hash_file(f.state, {f.tmp.path().string(), "z"}))), "文件读写失败");
}

TEST(PreviewCommandsTest, CopyServeAndRemove) {
  Fixture f;
  const auto content = pattern_bytes(200000);
  LoopbackPeer server([&](Exchange& ex) {
    if (ex.request().target == "/missing") return ex.respond(404, {}, "");
    if (ex.request().target == "/cut") return serve_static(ex, {.content = content, .cut_after = 1000});
    serve_static(ex, {.content = content});
  });
  const auto root = f.tmp / "runtime";
  const auto folder = root / "tessaro-preview";

  auto copied = rt::block_on(download_preview_source(f.state, {server.url("/clip"), "3f2a-b9.MP4"}, root));
  ASSERT_TRUE(copied.ok()) << copied.error().debug();
  EXPECT_EQ(copied.value(), (folder / "3f2a-b9.MP4").string());
  EXPECT_TRUE(same_bytes(read_file(copied.value()), content));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Names are filtered; a name that slips a separator stays inside the folder.
  auto renamed = rt::block_on(download_preview_source(f.state, {server.url("/clip"), "x/y.png"}, root));
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed.value(), (folder / "xy.png").string());

  for (const char* bad : {"", "../../x", "\xE8\xA7\x86\xE9\xA2\x91.mp4"})
    EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, {server.url("/clip"), bad}, root))), "临时文件名无效");

  // Failed copies leave neither the copy nor its partial file.
  EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, {server.url("/missing"), "m.png"}, root))),
            "服务端返回错误 404：下载失败");
  EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, {server.url("/cut"), "c.png"}, root))),
            "网络请求失败，请稍后重试");
  EXPECT_FALSE(fs::exists(folder / "m.png.part"));
  EXPECT_FALSE(fs::exists(folder / "c.png.part"));
  EXPECT_FALSE(fs::exists(folder / "c.png"));

  EXPECT_EQ(text_of(rt::block_on(remove_preview_source(f.state, {copied.value()}, root))), "ok");
  EXPECT_FALSE(fs::exists(copied.value()));
  EXPECT_EQ(text_of(rt::block_on(remove_preview_source(f.state, {copied.value()}, root))), "ok");
  EXPECT_EQ(text_of(rt::block_on(remove_preview_source(f.state, {folder.string()}, root))), "拒绝删除临时目录外的文件");
  EXPECT_TRUE(fs::exists(folder / "xy.png"));
}

TEST(LocalFileCommandsTest, ScanInfoAndReadAnswerTheirShapes) {
  Fixture f;
  fs::create_directories(f.tmp / "A/B");
  write_file(f.tmp / "A/B/y.txt", "hello");
  write_file(f.tmp / "c.pdf", "%PDF");

  auto scanned = rt::block_on(scan_upload_paths(f.state, {{(f.tmp / "A").string(), (f.tmp / "c.pdf").string()}}));
  ASSERT_TRUE(scanned.ok());
  const auto a = (f.tmp / "A").string();
  auto expected = nlohmann::ordered_json::parse(R"({"files":[
      {"path":")" + a + R"(/B/y.txt","name":"y.txt","size":5,"mimeType":"text/plain","relativePath":["A","B","y.txt"]},
      {"path":")" + (f.tmp / "c.pdf").string() + R"(","name":"c.pdf","size":4,"mimeType":"application/pdf","relativePath":["c.pdf"]}],
      "directories":[["A"],["A","B"]]})");
  EXPECT_EQ(to_json(scanned.value()).dump(), expected.dump());
  EXPECT_EQ(text_of(rt::block_on(scan_upload_paths(f.state, {{"/"}}))), "文件或目录名无法解析");

  // The direct writer gives the document's own text, escapes included.
  fs::create_directories(f.tmp / "Odd/\xE4\xB8\xAD\xE6\x96\x87 \\dir");
  for (const char* name : {"quote\"d.txt", "back\\slash.PNG", "new\nline", "tab\tand\x01\x1f\x7f.md", "\xF0\x9F\x98\x80.mp4"})
    write_file(f.tmp / "Odd/\xE4\xB8\xAD\xE6\x96\x87 \\dir" / name, name);
  auto odd = rt::block_on(scan_upload_paths(f.state, {{(f.tmp / "Odd").string(), (f.tmp / "c.pdf").string()}}));
  ASSERT_TRUE(odd.ok()) << odd.error().debug();
  ASSERT_EQ(odd.value().files.size(), 6u);
  EXPECT_EQ(to_json_text(odd.value()), to_json(odd.value()).dump());
  EXPECT_EQ(to_json_text(tessaro::transfer::ScanResult{}), R"({"files":[],"directories":[]})");

  auto info = rt::block_on(file_info(f.state, {(f.tmp / "c.pdf").string()}));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(to_json(info.value()).dump(),
            R"({"path":")" + (f.tmp / "c.pdf").string() + R"(","name":"c.pdf","size":4,"mimeType":"application/pdf"})");
  write_file(f.tmp / "notes", "");
  EXPECT_EQ(to_json(rt::block_on(file_info(f.state, {(f.tmp / "notes").string()})).value())["mimeType"], nullptr);
  EXPECT_EQ(text_of(rt::block_on(file_info(f.state, {a}))), "不是文件：" + a);

  auto bytes = rt::block_on(read_file_bytes(f.state, {(f.tmp / "c.pdf").string(), 4}));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value().bytes, "%PDF");
  EXPECT_EQ(text_of(rt::block_on(read_file_bytes(f.state, {(f.tmp / "c.pdf").string(), 3}))), "PREVIEW_SOURCE_TOO_LARGE");
  EXPECT_EQ(text_of(rt::block_on(read_file_bytes(f.state, {"/dev/zero", 1 << 20}))), "文件读写失败");
}

// The scan answers through the direct writer; the page must get the very text the JSON document would have
// given it through the framework's serialiser, whatever the names hold. Names that are not UTF-8 never pass
// the scan itself, but the writer must still not differ (the serialiser replaces them with U+FFFD).
TEST(ScanAnswerTest, TheDirectWriterGivesTheDocumentsTextForTrickyNames) {
  const std::vector<std::string> names = {
      "",
      "plain.txt",
      "quote\"d \"\" twice",
      "back\\slash\\",
      std::string("nul\0inside", 10),
      "\x01\x02\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f controls",
      "del \x7f stays",
      "\xE4\xB8\xAD\xE6\x96\x87 and \xF0\x9F\x98\x80",
      "U+2028 \xE2\x80\xA8 and U+2029 \xE2\x80\xA9",
      "lone continuation \x80 here",
      "cut at the end \xE4\xB8",
      "cut then quote \xE4\"",
      "overlong \xC0\xAF slash",
      "surrogate \xED\xA0\x80 half",
      "past U+10FFFF \xF4\x90\x80\x80",
      "stray \xFF\xFE bytes",
      "\xF0\x9F\x98",
      "mixed \"\x01\xE4\xB8\xAD\xC3",
  };
  tessaro::transfer::ScanResult result;
  for (const auto& name : names) {
    result.files.push_back({.path = "/picked/" + name,
                            .name = name,
                            .size = 18446744073709551615ull,
                            .mime_type = name.empty() ? std::nullopt : std::optional<std::string>("text/plain"),
                            .relative_path = {"picked", name}});
    result.directories.push_back({"picked", name});
  }
  result.files.push_back({.path = "/zero", .name = "zero", .size = 0, .relative_path = {"zero"}});
  EXPECT_EQ(to_json_text(result), tessaro::framework::to_json_text(to_json(result)));
  for (const auto& name : names) {
    tessaro::transfer::ScanResult one;
    one.directories.push_back({name});
    EXPECT_EQ(to_json_text(one), tessaro::framework::to_json_text(to_json(one))) << ::testing::PrintToString(name);
  }
}

TEST(AllowAssetReadTest, AdmitsTheLiteralPathAndItsResolvedTarget) {
  Fixture f;
  write_file(f.tmp / "video.mp4", "v");
  fs::create_symlink(f.tmp / "video.mp4", f.tmp / "alias.mp4");
  std::vector<std::string> admitted;
  auto admit = [&](const fs::path& path) -> Status {
    admitted.push_back(path.string());
    return {};
  };
  const auto canonical = fs::canonical(f.tmp / "video.mp4").string();

  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {(f.tmp / "alias.mp4").string()}, admit))), "ok");
  EXPECT_EQ(admitted, (std::vector<std::string>{(f.tmp / "alias.mp4").string(), canonical}));

  admitted.clear();
  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {(f.tmp / "nope*.mp4").string()}, admit))), "ok");
  EXPECT_EQ(admitted, (std::vector<std::string>{(f.tmp / "nope*.mp4").string()}));

  auto refuse = [](const fs::path&) -> Status { return AppError::other("path is not absolute"); };
  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {"relative.mp4"}, refuse))),
            "ASSET_SCOPE_DENIED: path is not absolute");
  // The second admission failing: the first one stays, the call reports the refusal.
  int calls = 0;
  auto second_refused = [&](const fs::path&) -> Status {
    return ++calls == 1 ? Status{} : Status(AppError::other("no"));
  };
  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {(f.tmp / "alias.mp4").string()}, second_refused))),
            "ASSET_SCOPE_DENIED: no");
}
