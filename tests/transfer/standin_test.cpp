// Transfers against the stand-in service's object storage: presigned part PUTs completed into an object,
// downloads with resume and with faulty range answers, expired addresses, preview objects and remote reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "standin_process.hpp"
#include "state/app_state.hpp"
#include "transfer/registry.hpp"

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using namespace tessaro::test_support;
using namespace tessaro::commands;
using nlohmann::json;
using tessaro::AppState;
using tessaro::error_text;
using tessaro::operator&&;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// The suite shares one service process, while each test gets its own scratch folder, state,
// transfer registry and token. SetUp posts the reset hook before signing in, and the client it
// puts into the state is the one the process helper uses itself.
class StandinTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinProcess(); }
  static void TearDownTestSuite() { delete standin_; }
  void SetUp() override {
    standin_->hook("POST", "reset");
    token_ = standin_->sign_in("test");
    state_.http_client = standin_->shared_client();
    state_.transfers = std::make_shared<tessaro::transfer::TransferRegistry>();
  }

  // Uploads the file through the multipart protocol with put_part, at most `parallel` parts at once;
  // answers the stored node.
  json upload(const fs::path& file, const std::string& name, std::uint64_t part_size, std::size_t parallel) {
    // Set before the session is opened, since the part count and part size are read from the init
    // answer.
    standin_->hook("PATCH", "settings", {{"partSizeBytes", part_size}});
    const auto size = fs::file_size(file);
    // The digest has to come first: init sends it together with the size.
    auto digest = rt::block_on(hash_file(state_, {file.string(), "up-" + name}));
    EXPECT_TRUE(digest.ok());
    auto session =
        standin_->api("POST", "/uploads/init", token_,
                      {{"clientRequestId", "req-" + name}, {"name", name}, {"size", size}, {"sha256", digest.value()}});
    EXPECT_FALSE(session.at("instant").get<bool>());
    const std::string id = session.at("sessionId");
    const std::uint64_t total_parts = session.at("totalParts");
    // Offsets are cut by the size the service answered, not by the one asked for, so both sides
    // agree on where each part begins.
    const std::uint64_t actual_part = session.at("partSize");
    json numbers = json::array();
    for (std::uint64_t n = 1; n <= total_parts; ++n) numbers.push_back(n);
    auto presigned = standin_->api("POST", "/uploads/" + id + "/parts", token_, {{"partNumbers", numbers}});

    // Parts in waves of `parallel` concurrent put_part calls, as the upload engine runs them.
    std::vector<json> done;
    const auto& parts = presigned.at("parts");
    for (std::size_t first = 0; first < parts.size(); first += parallel) {
      // block_on returns only when the whole wave is done, so no more than `parallel` parts are in
      // flight. It also keeps the locals captured by reference alive for as long as the coroutines
      // run.
      auto wave = rt::block_on([&]() -> rt::Task<std::vector<json>> {
        std::vector<rt::Task<json>> tasks;
        // The part is taken by value so that the coroutine frame owns its copy across the
        // suspension in put_part.
        auto one = [&](json part) -> rt::Task<json> {
          const std::uint64_t n = part.at("partNumber");
          // The range is half-open and the last part is clamped to the file size. With 1 MiB parts
          // and a file of 10 MiB + 12345 bytes, part 11 runs from 10485760 to 10498105, which is
          // 12345 bytes.
          PutPartArgs args{file.string(),         part.at("url"),
                           (n - 1) * actual_part, std::min(n * actual_part, size),
                           "up-" + name,          "a" + std::to_string(n)};
          auto etag = co_await put_part(state_, std::move(args));
          if (!etag.ok()) co_return json{{"partNumber", n}, {"error", error_text(etag.error())}};
          co_return json{{"partNumber", n}, {"etag", etag.value()}};
        };
        // Start the wave together and collect every result.
        std::vector<json> out;
        const auto last = std::min(parts.size(), first + parallel);
        // Joins a wave of any length with the two-operand &&, by halving the span until one part
        // is left: 8 parts become 4 and 4, then pairs, then singles. The lambda receives itself as
        // `self` because it cannot name itself. The span must not be empty, or the recursion would
        // never reach its end; the loop condition and a `parallel` of at least 1 ensure that.
        auto group = [&](std::size_t from, std::size_t to, auto& self) -> rt::Task<void> {
          if (to - from == 1) {
            // Results are added as parts finish, so their order can differ from the file's;
            // partNumber tells which part each belongs to.
            out.push_back(co_await one(parts[from]));
            co_return;
          }
          auto mid = from + (to - from) / 2;
          co_await (self(from, mid, self) && self(mid, to, self));
        };
        co_await group(first, last, group);
        co_return out;
      }());
      done.insert(done.end(), wave.begin(), wave.end());
    }
    // A failed part carries "error" in place of "etag", so its text appears in the test output
    // before the session is completed.
    for (const auto& part : done) EXPECT_FALSE(part.contains("error")) << part.dump();
    return standin_->api("POST", "/uploads/" + id + "/complete", token_, {{"parts", done}}).at("node");
  }

  std::string download_url(const json& node) {
    return standin_->api("GET", "/files/" + node.at("id").get<std::string>() + "/download-url", token_).at("url");
  }

  // Gives "ok" or the error text, so a test can check either outcome by comparing one string.
  std::string download(const std::string& url, const fs::path& dest, const std::string& task = "dl") {
    DownloadFileArgs args{url, dest.string(), task};
    auto result = rt::block_on(download_file(state_, std::move(args), nullptr));
    return result.ok() ? "ok" : error_text(result.error());
  }

  // Bytes the stand-in sent for storage GETs since `since`.
  std::pair<std::uint64_t, std::int64_t> storage_bytes_since(std::int64_t since) {
    // `since` is a log sequence number, not a time. The returned lastSeq goes into the next call,
    // which then counts only later requests.
    auto log = standin_->hook("GET", "requests?kind=storage.get&since=" + std::to_string(since));
    std::uint64_t bytes = 0;
    for (const auto& entry : log.at("entries")) bytes += entry.value("bytesOut", std::uint64_t{0});
    return {bytes, log.at("lastSeq").get<std::int64_t>()};
  }

  static inline StandinProcess* standin_ = nullptr;
  ScratchDir tmp_;
  AppState state_;
  std::string token_;
};

}  // namespace

TEST_F(StandinTransferTest, PartsUploadedInParallelCompleteIntoTheSameFile) {
  // At 1 MiB per part this makes 11 parts, sent as a wave of 8 and a wave of 3, the last part
  // being short.
  const auto content = pattern_bytes(10 * kMiB + 12345, 21);
  write_file(tmp_ / "movie.bin", content);
  auto node = upload(tmp_ / "movie.bin", "movie.bin", kMiB, 8);
  EXPECT_EQ(node.at("name"), "movie.bin");

  // Read it back through a presigned download address: equal bytes.
  EXPECT_EQ(download(download_url(node), tmp_ / "back.bin"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp_ / "back.bin"), content));
}

TEST_F(StandinTransferTest, AnExpiredAddressGivesItsCode) {
  write_file(tmp_ / "f.bin", pattern_bytes(3 * kMiB));
  auto node = upload(tmp_ / "f.bin", "f.bin", kMiB, 4);

  // Shortened only after the upload, whose own part addresses need the normal lifetime. Both
  // addresses requested below are signed under the one-second setting.
  standin_->hook("PATCH", "settings", {{"presignExpiresSec", 1}});
  const auto url = download_url(node);
  // A part address of another file's open session, signed for one second.
  write_file(tmp_ / "other.bin", pattern_bytes(2 * kMiB, 99));
  auto digest = rt::block_on(hash_file(state_, {(tmp_ / "other.bin").string(), "h"}));
  auto session =
      standin_->api("POST", "/uploads/init", token_,
                    {{"clientRequestId", "o"}, {"name", "o.bin"}, {"size", 2 * kMiB}, {"sha256", digest.value()}});
  auto presigned = standin_->api("POST", "/uploads/" + session.at("sessionId").get<std::string>() + "/parts", token_,
                                 {{"partNumbers", {1}}});
  // Well over the one-second lifetime, leaving room for expiry counted in whole seconds.
  std::this_thread::sleep_for(2100ms);

  EXPECT_EQ(download(url, tmp_ / "late.bin"), "DOWNLOAD_URL_EXPIRED");
  auto etag = rt::block_on(
      put_part(state_, {(tmp_ / "other.bin").string(), presigned.at("parts")[0].at("url"), 0, kMiB, "o", "a1"}));
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(error_text(etag.error()), "UPLOAD_PART_FAILED:403:分片上传失败");
}

TEST_F(StandinTransferTest, ADownloadCutAtHalfResumesWithOnlyTheRemainder) {
  const auto content = pattern_bytes(6 * kMiB, 5);
  write_file(tmp_ / "c.bin", content);
  // The part size exceeds the 6 MiB file, so it is stored as a single part.
  auto node = upload(tmp_ / "c.bin", "c.bin", 8 * kMiB, 1);
  const auto url = download_url(node);

  // Half of 6 MiB is cut off, and the remaining 3 MiB just fits within the same limit, so the
  // resumed answer is complete even if the fault still applies.
  standin_->hook("POST", "faults", {{"match", {{"kind", "storage.get"}}}, {"action", {{"cutAfterBytes", 3 * kMiB}}}});
  // Takes the current end of the log as the baseline, so earlier storage reads are not counted.
  auto [_, since] = storage_bytes_since(0);
  EXPECT_EQ(download(url, tmp_ / "c.out"), "网络请求失败，请稍后重试");
  // A failed download leaves its bytes in a ".part" file beside the destination. The size is read
  // now because the resume continues from that file.
  const auto kept = fs::file_size(tmp_ / "c.out.part");
  EXPECT_EQ(kept, 3 * kMiB);
  auto [first_bytes, after_first] = storage_bytes_since(since);

  EXPECT_EQ(download(url, tmp_ / "c.out"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp_ / "c.out"), content));
  auto [second_bytes, after_second] = storage_bytes_since(after_first);
  EXPECT_EQ(second_bytes, content.size() - kept) << "the resume fetched only the remainder";
  (void)first_bytes;
  (void)after_second;
}

TEST_F(StandinTransferTest, FaultyRangeAnswersNeverCorruptTheFile) {
  const auto content = pattern_bytes(2 * kMiB + 7, 8);
  write_file(tmp_ / "r.bin", content);
  auto node = upload(tmp_ / "r.bin", "r.bin", 8 * kMiB, 1);
  const auto url = download_url(node);
  // Each action spoils the resumed answer differently: the range is ignored, the bytes are
  // shifted, or the Content-Range label is wrong. The test demands the right final bytes, not a
  // particular way of recovering.
  const json faults[] = {
      {{"ignoreRange", true}},
      {{"rangeShift", 4096}},
      {{"contentRange", "bytes 0-99/100"}},
  };
  for (const auto& action : faults) {
    // The second fault of a round has no `times` count, so it is cleared before the next round
    // sets up its cut.
    standin_->hook("DELETE", "faults");
    const auto dest = tmp_ / "r.out";
    fs::remove(dest);
    // A cut first, so the resume asks for a range.
    standin_->hook("POST", "faults",
                   {{"match", {{"kind", "storage.get"}}}, {"action", {{"cutAfterBytes", 500000}}}, {"times", 1}});
    EXPECT_EQ(download(url, dest), "网络请求失败，请稍后重试") << action.dump();
    EXPECT_EQ(fs::file_size(dest.string() + ".part"), 500000u) << action.dump();
    // The cut was limited to one request, so the resume meets only this fault.
    standin_->hook("POST", "faults", {{"match", {{"kind", "storage.get"}}}, {"action", action}});
    EXPECT_EQ(download(url, dest), "ok") << action.dump();
    EXPECT_TRUE(same_bytes(read_file(dest), content)) << action.dump();
  }
}

TEST_F(StandinTransferTest, PreviewObjectsAndRemoteReads) {
  const auto content = pattern_bytes(300000, 4);
  write_file(tmp_ / "p.png", content);
  auto node = upload(tmp_ / "p.png", "p.png", 8 * kMiB, 1);
  const std::string id = node.at("id");

  auto presigned = standin_->api("POST", "/files/" + id + "/preview/presign", token_,
                                 {{"assets", {{{"slot", "list"}, {"contentType", "image/webp"}, {"size", 5000}}}}});
  const std::string put_url = presigned.at("uploads")[0].at("url");
  const auto webp = pattern_bytes(5000, 6);
  auto put = rt::block_on(put_object_bytes(state_, {RawBytes{webp}, put_url, "image/webp"}));
  EXPECT_TRUE(put.ok()) << (put.ok() ? "" : error_text(put.error()));
  // The address is signed for its content type: another one is refused by storage.
  auto wrong = rt::block_on(put_object_bytes(state_, {RawBytes{webp}, put_url, "image/png"}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(error_text(wrong.error()), "服务端返回错误 403：预览对象上传失败");

  const std::string access = standin_->api("GET", "/files/" + id + "/access-url", token_).at("url");
  // Both ends are inclusive here, unlike the part ranges: 0 to 65535 is 65536 bytes.
  auto head = rt::block_on(read_remote_range(state_, {access, 0, 65535}));
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(same_bytes(head.value().bytes, content.substr(0, 65536)));
  // An end beyond the object is allowed and yields what exists: from 299990 to 300100 in a
  // 300000-byte object gives 10 bytes.
  auto tail = rt::block_on(read_remote_range(state_, {access, content.size() - 10, content.size() + 100}));
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(same_bytes(tail.value().bytes, content.substr(content.size() - 10)));
  // The second argument is a size limit. The exact size passes, and one byte less is refused
  // below, which pins the boundary.
  auto whole = rt::block_on(read_remote_bytes(state_, {access, content.size()}));
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(same_bytes(whole.value().bytes, content));
  auto capped = rt::block_on(read_remote_bytes(state_, {access, content.size() - 1}));
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(error_text(capped.error()), "PREVIEW_TOO_LARGE");

  // A preview copy from the same address.
  auto copy = rt::block_on(download_preview_source(state_, {access, "0f1e-p.png"}, tmp_ / "runtime"));
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(same_bytes(read_file(copy.value()), content));
}
