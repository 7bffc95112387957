/*
 * Runs the transfer commands against real files in a scratch folder and, where HTTP is involved,
 * against a loopback peer that the test scripts. A command gets the fixture's state and its
 * arguments, `rt::block_on` drives it to its end, and the outcome is compared as text, so refusals
 * are checked by the exact words the caller would see. Cancel and removal tests join the command
 * with a second task through `&&`; that task acts while the command is under way, linked to it
 * only by a task id. The scan tests hold the directly written JSON against the text serialised
 * from the same result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_state.hpp"
#include "commands/transfer_commands.hpp"
#include "framework/ipc.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "state/app_state.hpp"
#include "static_file.hpp"
#include "transfer/registry.hpp"
#include "transfer/scan_answer.hpp"

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using tessaro::operator||;
using tessaro::operator&&;
using namespace tessaro::test;
using namespace tessaro::test_support;
using namespace tessaro::commands;
using tessaro::AppError;
using tessaro::error_text;
using tessaro::Status;

namespace {

// Adds a scratch folder to the command state. As a member of the derived struct, `tmp` is
// destroyed before the `CommandState` base.
struct Fixture : CommandState {
  ScratchDir tmp;
};

// Reduces a result to one comparable string. A success gives "ok" whatever its value, so tests
// that care about the value read `value()` themselves.
template <class T>
std::string text_of(const tessaro::Result<T>& result) {
  return result.ok() ? "ok" : error_text(result.error());
}

// A sparse file: large enough that hashing it takes a while (holes read fast, but not instantly).
fs::path sparse_file(const fs::path& path, std::uint64_t size) {
  // The file has to exist before `resize_file` can extend it; the growth writes no data, so a size
  // of 64 GiB needs next to no disk space.
  write_file(path, "");
  fs::resize_file(path, size);
  return path;
}

// True once this process holds `path` open: the hash job has started.
bool held_open(const fs::path& path) {
  // Each entry is a link to an open file. A descriptor can close between the listing and the
  // reading of its link; `ec` is then set and the entry is passed over. The kernel reports
  // resolved targets, so `path` must contain no symbolic links to match.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == path) return true;
  }
  return false;
}

// Waits (on the task's executor) until every path is held open; false after a generous minute.
rt::Task<bool> until_opened(std::vector<fs::path> paths) {
  // `paths` is taken by value because the coroutine suspends: its frame then owns the list,
  // whatever the caller does with its own.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // All the files must be open in the same poll. A hash that ended before the other one started
    // would never satisfy this, hence the very large files.
    bool all = std::all_of(paths.begin(), paths.end(), held_open);
    if (all) co_return true;
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    // Suspends instead of blocking the thread, so that the hash tasks joined with this one can go
    // on.
    co_await rt::sleep(5ms);
  }
}

}  // namespace

// Both hashes carry the task id "up-1", and a single cancel for that id has to end the two of
// them.
TEST(HashFileCommandTest, OneCancelMidFileStopsEveryHashOfTheTask) {
  Fixture f;
  // 64 GiB each: far longer than the test runs, unless the cancel stops them.
  auto first = sparse_file(f.tmp / "a", 64ull << 30), second = sparse_file(f.tmp / "b", 64ull << 30);
  // The closure is called at once but its coroutine runs later, still using the captures. The
  // temporary closure lives to the end of the full expression, and `block_on` returns before that.
  auto texts = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    // Kept as a named local because the coroutine reads `f` through the closure, which must
    // outlive every task made from it. The outer frame holds it until the join is done.
    auto hash = [&](const fs::path& path) -> rt::Task<std::string> {
      HashFileArgs args{path.string(), "up-1"};
      co_return text_of(co_await hash_file(f.state, std::move(args)));
    };
    auto cancel_once_both_run = [&]() -> rt::Task<void> {
      std::vector<fs::path> paths{first, second};
      // A cancel sent before the files are open would test a cancel that precedes the hash, which
      // `CancelBeforeAndFileErrors` covers.
      bool opened = co_await until_opened(std::move(paths));
      // An EXPECT, not an ASSERT: the plain `return` inside ASSERT is not allowed in a coroutine,
      // and the cancel below has to be sent in any case or the hashes would run on.
      EXPECT_TRUE(opened) << "the hashes never opened their files";
      TaskIdArgs cancel{"up-1"};
      co_await cancel_upload(f.state, std::move(cancel));
    };
    auto both = [&]() -> rt::Task<std::vector<std::string>> {
      // Joining two tasks with results gives both of them, in operand order.
      auto [a, b] = co_await (hash(first) && hash(second));
      co_return std::vector<std::string>{a, b};
    };
    // The cancelling task returns nothing, so this join yields just the two texts.
    co_return co_await (both() && cancel_once_both_run());
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"上传已取消", "上传已取消"}));
}

// Finishing an upload with the same task id must leave a running hash alone: it has to deliver the
// complete digest, not a cancel text.
TEST(HashFileCommandTest, ARemovalDoesNotStopAHash) {
  Fixture f;
  auto file = sparse_file(f.tmp / "a", 1ull << 30);
  auto digest = rt::block_on([&]() -> rt::Task<std::string> {
    auto hash = [&]() -> rt::Task<std::string> {
      HashFileArgs args{file.string(), "up-2"};
      auto result = co_await hash_file(f.state, std::move(args));
      // An error takes the place of the digest, so a failed hash shows its reason in the
      // comparison at the end.
      co_return result.ok() ? result.value() : error_text(result.error());
    };
    auto remove_while_it_runs = [&]() -> rt::Task<void> {
      std::vector<fs::path> paths{file};
      // Holds the removal back until the hash has its file open, so that the two overlap.
      co_await until_opened(std::move(paths));
      TaskIdArgs finish{"up-2"};
      co_await finish_upload(f.state, std::move(finish));
    };
    co_return co_await (hash() && remove_while_it_runs());
  }());
  // Hashes the same file again under an id that nobody finishes. This undisturbed digest is the
  // reference, so no literal is needed for 1 GiB of zeros.
  auto expected = rt::block_on(hash_file(f.state, {file.string(), "other"}));
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(digest, expected.value());
}

TEST(HashFileCommandTest, OnlyRegularFilesAreHashedAndNoOpenWaits) {
  Fixture f;
  ASSERT_EQ(::mkfifo((f.tmp / "pipe").c_str(), 0600), 0);  // no writer: a blocking open would wait forever
  // The socket is only there for the file that `bind` creates; nobody listens on it or connects to
  // it.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (f.tmp / "sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const auto& path :
       {(f.tmp / "pipe").string(), (f.tmp / "sock").string(), std::string("/dev/zero"), f.tmp.path().string()}) {
    SCOPED_TRACE(path);
    // Runs on a thread of its own, so that a blocking open becomes a reported timeout and does not
    // hang the test here.
    auto pending = std::async(std::launch::async, [&] {
      return text_of(rt::block_on(hash_file(f.state, {path, "r"})));
    });
    if (pending.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "hash_file waits on a file that is no regular file";
      // Opening a FIFO for writing without blocking fails when no reader is there, hence the check
      // of `writer` below. If a reader is stuck in its open, this succeeds and releases it.
      int writer = ::open((f.tmp / "pipe").c_str(), O_WRONLY | O_NONBLOCK);  // lets a waiting open go on
      // The thread uses `path` and `f` by reference, so it must have ended before the loop moves
      // on.
      pending.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    // Pipe, socket, device and directory all end in the same file error text.
    EXPECT_EQ(pending.get(), "文件读写失败");
  }
  // A part upload refuses the same before sending anything.
  LoopbackPeer server([](Exchange& ex) { ex.respond(200, {{"ETag", "\"e\""}}, ""); });
  // The peer would answer 200 to anything, so the error can only come from the check of the local
  // file.
  auto part = std::async(std::launch::async, [&] {
    return text_of(rt::block_on(put_part(f.state, {(f.tmp / "pipe").string(), server.url("/p"), 0, 0, "t", "a"})));
  });
  ASSERT_EQ(part.wait_for(60s), std::future_status::ready) << "put_part waits on a pipe";
  EXPECT_EQ(part.get(), "文件读写失败");
  // The refusal came before the network: the peer has seen no request at all.
  EXPECT_TRUE(server.requests().empty());
  ::close(listener);
}

// Covers a plain digest, a cancel that arrives before its hash, and a folder given in place of a
// file.
TEST(HashFileCommandTest, CancelBeforeAndFileErrors) {
  Fixture f;
  write_file(f.tmp / "f", "abc");
  // The expected value is the well-known SHA-256 digest of "abc", in lower-case hex.
  EXPECT_EQ(rt::block_on(hash_file(f.state, {(f.tmp / "f").string(), "x"})).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No task named "y" is running yet. The cancel is remembered, and the hash started afterwards
  // under that id is refused although its file is readable.
  rt::block_on(cancel_upload(f.state, {"y"}));
  EXPECT_EQ(text_of(rt::block_on(hash_file(f.state, {(f.tmp / "f").string(), "y"}))), "上传已取消");
  EXPECT_EQ(text_of(rt::block_on(hash_file(f.state, {f.tmp.path().string(), "z"}))), "文件读写失败");
}

TEST(PreviewCommandsTest, CopyServeAndRemove) {
  Fixture f;
  // The body is 200000 bytes, so the "/cut" answer, which stops after 1000, breaks off well inside
  // it.
  const auto content = pattern_bytes(200000);
  LoopbackPeer server([&](Exchange& ex) {
    if (ex.request().target == "/missing") return ex.respond(404, {}, "");
    if (ex.request().target == "/cut") return serve_static(ex, {.content = content, .cut_after = 1000});
    serve_static(ex, {.content = content});
  });
  const auto root = f.tmp / "runtime";
  const auto folder = root / "tessaro-preview";

  // The root is passed in, which keeps the copies inside the scratch folder. The command creates
  // both the root and the preview folder below it.
  auto copied = rt::block_on(download_preview_source(f.state, {server.url("/clip"), "3f2a-b9.MP4"}, root));
  ASSERT_TRUE(copied.ok()) << copied.error().debug();
  EXPECT_EQ(copied.value(), (folder / "3f2a-b9.MP4").string());
  EXPECT_TRUE(same_bytes(read_file(copied.value()), content));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the folder must be
  // exactly 0700 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Names are filtered; a name that slips a separator stays inside the folder.
  auto renamed = rt::block_on(download_preview_source(f.state, {server.url("/clip"), "x/y.png"}, root));
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed.value(), (folder / "xy.png").string());

  // After filtering, these leave nothing, "....x" and ".mp4". The peer would serve "/clip" each
  // time, so the name alone causes the refusal.
  for (const char* bad : {"", "../../x", "\xE8\xA7\x86\xE9\xA2\x91.mp4"})
    EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, {server.url("/clip"), bad}, root))),
              "临时文件名无效");

  // Failed copies leave neither the copy nor its partial file.
  EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, {server.url("/missing"), "m.png"}, root))),
            "服务端返回错误 404：下载失败");
  // The head was a success here and bytes had arrived, so unlike the 404 this failure comes in the
  // middle of the copy.
  EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, {server.url("/cut"), "c.png"}, root))),
            "网络请求失败，请稍后重试");
  EXPECT_FALSE(fs::exists(folder / "m.png.part"));
  EXPECT_FALSE(fs::exists(folder / "c.png.part"));
  EXPECT_FALSE(fs::exists(folder / "c.png"));

  EXPECT_EQ(text_of(rt::block_on(remove_preview_source(f.state, {copied.value()}, root))), "ok");
  EXPECT_FALSE(fs::exists(copied.value()));
  // Removing a copy that is already gone is a success, so a caller may repeat the call.
  EXPECT_EQ(text_of(rt::block_on(remove_preview_source(f.state, {copied.value()}, root))), "ok");
  // The folder itself does not count as a file inside it; the copy that is still there must
  // survive the attempt.
  EXPECT_EQ(text_of(rt::block_on(remove_preview_source(f.state, {folder.string()}, root))), "拒绝删除临时目录外的文件");
  EXPECT_TRUE(fs::exists(folder / "xy.png"));
}

// Two ways to end a copy whose peer goes silent: the stall watch, and a cancel carrying the copy's
// task id. Both must clear away the partial file.
TEST(PreviewCommandsTest, ACopyIsStoppedWhenItStallsOrOnACancelOfItsTask) {
  Fixture f;
  // The head and a first piece, then nothing more on an open connection.
  LoopbackPeer server([](Exchange& ex) {
    // The head promises 100000 bytes and 1000 follow. Holding the connection open means the client
    // sees neither an end nor an error, just silence.
    if (ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'))) ex.hold();
  });
  const auto root = f.tmp / "runtime";
  const auto folder = root / "tessaro-preview";

  DownloadPreviewSourceArgs stalled{.url = server.url("/slow"), .file_name = "s.png"};
  // Asks for at least 1 byte in each 200 ms window. The first piece meets that; the silence after
  // it does not.
  stalled.min_bytes_per_window = 1;
  stalled.stall_window = 200ms;
  EXPECT_EQ(text_of(rt::block_on(download_preview_source(f.state, std::move(stalled), root))), "预览副本下载停滞");
  EXPECT_FALSE(fs::exists(folder / "s.png.part"));

  // With its task id, the caller stops it (the stall watch is far off here).
  std::chrono::steady_clock::time_point cancelled_at;
  auto text = rt::block_on([&]() -> rt::Task<std::string> {
    auto run = [&]() -> rt::Task<std::string> {
      // The stall settings keep their defaults, so the cancel is what ends this copy.
      DownloadPreviewSourceArgs args{.url = server.url("/slow"), .file_name = "c.png", .task_id = "copy-1"};
      co_return text_of(co_await download_preview_source(f.state, std::move(args), root));
    };
    auto act = [&]() -> rt::Task<void> {
      // Gives the copy time to connect and receive the first piece, so that the cancel meets a
      // download waiting for more.
      co_await rt::sleep(300ms);
      // Taken just before the cancel, so the 5 s limit below measures how quickly the copy reacts,
      // without the 300 ms wait.
      cancelled_at = std::chrono::steady_clock::now();
      TaskIdArgs cancel{"copy-1"};
      co_await cancel_download(f.state, std::move(cancel));
    };
    co_return co_await (run() && act());
  }());
  EXPECT_EQ(text, "DOWNLOAD_CANCELLED");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  EXPECT_FALSE(fs::exists(folder / "c.png.part"));
  EXPECT_TRUE(rt::block_on(f.state.transfers->keys()).empty()) << "the copy's key is removed";
}

// Checks the exact JSON of the scan and file info answers, since the receiver relies on their keys
// and on null for an unknown type, and then the size limit of the byte read.
TEST(LocalFileCommandsTest, ScanInfoAndReadAnswerTheirShapes) {
  Fixture f;
  fs::create_directories(f.tmp / "A/B");
  write_file(f.tmp / "A/B/y.txt", "hello");
  write_file(f.tmp / "c.pdf", "%PDF");
  ASSERT_EQ(::mkfifo((f.tmp / "A/pipe").c_str(), 0600), 0);  // left out, and named in the answer

  auto scanned = rt::block_on(scan_upload_paths(f.state, {{(f.tmp / "A").string(), (f.tmp / "c.pdf").string()}}));
  ASSERT_TRUE(scanned.ok());
  const auto a = (f.tmp / "A").string();
  // `path` repeats what the caller chose while `realPath` is resolved, and the two differ when the
  // scratch folder lies behind a symbolic link. The expected text therefore needs both prefixes.
  const auto real = fs::canonical(f.tmp / "A").parent_path().string();
  // `ordered_json` keeps the keys in the order written here, which matters because texts are
  // compared. Parsing also drops the line breaks of the literal.
  auto expected = nlohmann::ordered_json::parse(
      R"({"files":[
      {"path":")" +
      a + R"(/B/y.txt","name":"y.txt","size":5,"mimeType":"text/plain","relativePath":["A","B","y.txt"],"realPath":")" +
      real + R"(/A/B/y.txt"},
      {"path":")" +
      (f.tmp / "c.pdf").string() +
      R"(","name":"c.pdf","size":4,"mimeType":"application/pdf","relativePath":["c.pdf"],"realPath":")" + real +
      R"(/c.pdf"}],
      "directories":[["A"],["A","B"]],"skipped":[")" +
      a + R"(/pipe"]})");
  EXPECT_EQ(scanned.value(), tessaro::framework::to_json_text(expected));
  // The root has no last component that could serve as its name, so the scan is refused.
  EXPECT_EQ(text_of(rt::block_on(scan_upload_paths(f.state, {{"/"}}))), "文件或目录名无法解析");
  EXPECT_EQ(rt::block_on(scan_upload_paths(f.state, {{}})).value(), R"({"files":[],"directories":[],"skipped":[]})");
  // An empty folder still appears under `directories`, or it would be lost from the answer.
  fs::create_directories(f.tmp / "Empty");
  EXPECT_EQ(rt::block_on(scan_upload_paths(f.state, {{(f.tmp / "Empty").string()}})).value(),
            R"({"files":[],"directories":[["Empty"]],"skipped":[]})");

  // The answer written during the walk is the document's own text for the same tree, escapes included: names
  // with characters to escape at their start, middle and end, long plain runs, a chosen folder below a
  // folder whose name is not UTF-8 (its path is taken as given, so the text replaces those bytes).
  const auto odd_dir = f.tmp / "Odd/\xE4\xB8\xAD\xE6\x96\x87 \\dir";
  fs::create_directories(odd_dir / std::string(120, 'p') / std::string(200, 'q'));
  const std::string long_plain = std::string(240, 'x') + ".txt";
  // Each file holds its own name as content, so the sizes differ from entry to entry as well.
  for (const std::string& name : std::vector<std::string>{
           "quote\"d.txt", "back\\slash.PNG", "new\nline", "tab\tand\x01\x1f\x7f.md", "\xF0\x9F\x98\x80.mp4",
           "\"starts and ends\\", "\x1f", "U+2028 \xE2\x80\xA8.html", long_plain})
    write_file(odd_dir / name, name);
  // The name has 5 + 244 = 249 bytes, just under the usual limit of 255 for one component.
  write_file(odd_dir / std::string(120, 'p') / std::string(200, 'q') / ("deep\"" + long_plain), "d");
  const auto not_utf8 = f.tmp / "\xFF\xFE not UTF-8 \xE4\xB8" / "Picked";
  fs::create_directories(not_utf8 / "inner");
  write_file(not_utf8 / "inner/a.json", "{}");
  const std::vector<std::string> odd_paths = {(f.tmp / "Odd").string(), (f.tmp / "c.pdf").string(),
                                              not_utf8.string() + "/"};
  auto odd = rt::block_on(scan_upload_paths(f.state, {odd_paths}));
  ASSERT_TRUE(odd.ok()) << odd.error().debug();
  // Walks the same paths a second time, collecting into a `ScanResult`, whose serialised form is
  // what the command's answer must equal.
  auto collected = tessaro::transfer::scan_paths(odd_paths);
  ASSERT_TRUE(collected.ok());
  // Nine names in the odd folder, the deep one, `c.pdf` and `a.json` make 12. The count guards
  // against both walks losing the same file.
  ASSERT_EQ(collected.value().files.size(), 12u);
  EXPECT_EQ(odd.value(), tessaro::framework::to_json_text(to_json(collected.value())));
  // FF and FE become one replacement character each, while the cut sequence E4 B8 becomes a single
  // one: two before the text and one after it.
  EXPECT_NE(odd.value().find("\xEF\xBF\xBD\xEF\xBF\xBD not UTF-8 \xEF\xBF\xBD/Picked/inner/a.json"), std::string::npos);

  auto info = rt::block_on(file_info(f.state, {(f.tmp / "c.pdf").string()}));
  ASSERT_TRUE(info.ok());
  struct stat st {};
  ASSERT_EQ(::stat((f.tmp / "c.pdf").c_str(), &st), 0);
  EXPECT_EQ(to_json(info.value()).dump(), R"({"path":")" + (f.tmp / "c.pdf").string() +
                                              R"(","name":"c.pdf","size":4,"mimeType":"application/pdf","realPath":")" +
                                              real + R"(/c.pdf","identity":")" +
                                              tessaro::transfer::source_identity(st) + R"("})");
  write_file(f.tmp / "notes", "");
  // A name without an extension gives no type, and the key is then present with null.
  EXPECT_EQ(to_json(rt::block_on(file_info(f.state, {(f.tmp / "notes").string()})).value())["mimeType"], nullptr);
  EXPECT_EQ(text_of(rt::block_on(file_info(f.state, {a}))), "不是文件：" + a);

  // The limit is inclusive: 4 bytes pass with a limit of 4 and are refused with 3.
  auto bytes = rt::block_on(read_file_bytes(f.state, {(f.tmp / "c.pdf").string(), 4}));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value().bytes, "%PDF");
  EXPECT_EQ(text_of(rt::block_on(read_file_bytes(f.state, {(f.tmp / "c.pdf").string(), 3}))),
            "PREVIEW_SOURCE_TOO_LARGE");
  EXPECT_EQ(text_of(rt::block_on(read_file_bytes(f.state, {"/dev/zero", 1 << 20}))), "文件读写失败");
}

// The scan answers through the direct writer; the page must get the very text the JSON document would have
// given it through the framework's serialiser, whatever the names hold. Names that are not UTF-8 never pass
// the scan itself, but the writer must still not differ (the serialiser replaces them with U+FFFD).
std::string written_answer(const tessaro::transfer::ScanResult& result) {
  // Feeds a collected result to the writer in the order of the answer: files, then folders, then
  // skipped paths.
  tessaro::transfer::ScanAnswerWriter writer;
  for (const auto& entry : result.files) {
    // Every entry's relative path ends with its name, as the walk makes them.
    std::span<const std::string> relative(entry.relative_path);
    // The name is handed over separately from its folders: {"A","B","y.txt"} becomes "y.txt" with
    // {"A","B"}. `relative_path` must not be empty, because `size() - 1` would wrap around.
    writer.add_file(entry.path, entry.name, entry.size,
                    entry.mime_type ? std::optional<std::string_view>(*entry.mime_type) : std::nullopt,
                    relative.first(relative.size() - 1), entry.real_path);
  }
  for (const auto& folder : result.directories) writer.add_folder(folder);
  for (const auto& path : result.skipped) writer.add_skipped(path);
  // `finish` is called on an rvalue and uses the writer up; nothing may be added afterwards.
  return std::move(writer).finish();
}

TEST(ScanAnswerTest, TheDirectWriterGivesTheDocumentsTextForTrickyNames) {
  // Covers quotes, backslashes, control characters, valid multi-byte text and several kinds of
  // broken UTF-8. The name with a zero byte gives its length, 10, because a plain literal would
  // end at "nul".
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
    // The size is the largest 64-bit value, which shows that it is written unsigned and in full.
    // The empty name also goes without a type, so both forms of that field occur.
    result.files.push_back({.path = "/picked/" + name,
                            .name = name,
                            .size = 18446744073709551615ull,
                            .mime_type = name.empty() ? std::nullopt : std::optional<std::string>("text/plain"),
                            .relative_path = {"picked", name}});
    result.directories.push_back({"picked", name});
    result.skipped.push_back("/picked/" + name);
  }
  // With one component there are no folders before the name, so the writer gets an empty span,
  // together with size 0 and no type.
  result.files.push_back({.path = "/zero", .name = "zero", .size = 0, .relative_path = {"zero"}});
  EXPECT_EQ(written_answer(result), tessaro::framework::to_json_text(to_json(result)));
  // Repeats the comparison with one name at a time, so that a failure points to the name behind
  // it.
  for (const auto& name : names) {
    tessaro::transfer::ScanResult one;
    one.directories.push_back({name});
    EXPECT_EQ(written_answer(one), tessaro::framework::to_json_text(to_json(one))) << ::testing::PrintToString(name);
  }
}

TEST(AllowAssetReadTest, AdmitsTheLiteralPathAndItsResolvedTarget) {
  Fixture f;
  write_file(f.tmp / "video.mp4", "v");
  fs::create_symlink(f.tmp / "video.mp4", f.tmp / "alias.mp4");
  std::vector<std::string> admitted;
  // Records the paths in the order they are offered, so the test can check which were admitted and
  // which came first.
  auto admit = [&](const fs::path& path) -> Status {
    admitted.push_back(path.string());
    return {};
  };
  const auto canonical = fs::canonical(f.tmp / "video.mp4").string();

  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {(f.tmp / "alias.mp4").string()}, admit))), "ok");
  // The link is admitted as given, then the file it leads to.
  EXPECT_EQ(admitted, (std::vector<std::string>{(f.tmp / "alias.mp4").string(), canonical}));

  admitted.clear();
  // Nothing exists at this path, so there is no target to resolve and just the literal path is
  // admitted. The asterisk reaches the callback unchanged.
  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {(f.tmp / "nope*.mp4").string()}, admit))), "ok");
  EXPECT_EQ(admitted, (std::vector<std::string>{(f.tmp / "nope*.mp4").string()}));

  auto refuse = [](const fs::path&) -> Status { return AppError::other("path is not absolute"); };
  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {"relative.mp4"}, refuse))),
            "ASSET_SCOPE_DENIED: path is not absolute");
  // The second admission failing: the first one stays, the call reports the refusal.
  int calls = 0;
  // Accepts the first call and refuses the second. It takes the link to get there, since its
  // literal path and its target are two admissions.
  auto second_refused = [&](const fs::path&) -> Status {
    return ++calls == 1 ? Status{} : Status(AppError::other("no"));
  };
  EXPECT_EQ(text_of(rt::block_on(allow_asset_read(f.state, {(f.tmp / "alias.mp4").string()}, second_refused))),
            "ASSET_SCOPE_DENIED: no");
}
