/*
 * Starts a real MediaRoute on a loopback port and talks to it over plain TCP, so status, headers,
 * body bytes and connection handling are seen as sent. The fixture writes files to a temporary
 * folder, admits some of them to an AssetScope and adds embedded assets held in memory. Tests
 * build request text with get(), using addresses the route itself hands out, and pass it to a
 * Connection. One Connection may carry several requests in turn, which is how keep-alive is
 * exercised.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "context/app_context.hpp"
#include "framework/media_route.hpp"
#include "loopback_client.hpp"

using namespace tessaro;
using namespace tessaro::framework;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FakeAssets final : public context::AssetTable {
 public:
  // std::less<> lets find() take the string_view key without building a string.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<context::Asset> resolve(std::string_view path) const override {
    auto bytes = get(path);
    if (!bytes) return std::nullopt;
    return context::Asset{std::string(path), *bytes};
  }
  std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : files) out.push_back(k);
    return out;
  }
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A plain HTTP/1.1 client over one TCP connection: enough to see exactly what the route sends.
class Connection {
 public:
  explicit Connection(int port) : client_(static_cast<std::uint16_t>(port)) {}

  // Sends one request and reads one reply. Status 0 means the header block never arrived complete.
  // Pass head=true for HEAD, whose Content-Length announces a body that is not sent; waiting for
  // it would run into the timeout.
  Response send(const std::string& request, bool head = false) {
    client_.send(request);
    Response r;
    auto end = read_until("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head_text = buffer_.substr(0, end);
    // Drops the headers and the four bytes of the blank line, leaving the start of the body in the
    // buffer.
    buffer_.erase(0, end + 4);
    std::istringstream lines(head_text);
    std::string line;
    std::getline(lines, line);
    // In "HTTP/1.1 206 Partial Content" the status code is the three characters from index 9.
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and one space, so the server must write "Name: value".
      r.headers[name] = line.substr(colon + 2);
    }
    // std::stoul throws on an empty string, so a reply to anything but HEAD must carry
    // Content-Length.
    std::size_t length = head ? 0 : std::stoul(r.headers["content-length"]);
    // Also ends when no more data comes; the body is then short and the comparison in the test
    // fails.
    while (buffer_.size() < length && fill()) {
    }
    r.body = buffer_.substr(0, length);
    // Bytes past this body stay in the buffer for the next reply on the connection.
    buffer_.erase(0, length);
    return r;
  }

  bool closed_by_peer() { return client_.closed_by_server(5s); }

 private:
  bool fill() { return client_.receive(buffer_, 5s); }
  std::size_t read_until(const std::string& marker) {
    for (;;) {
      if (auto at = buffer_.find(marker); at != std::string::npos) return at;
      if (!fill()) return std::string::npos;
    }
  }
  tessaro::test_support::LoopbackClient client_;
  std::string buffer_;
};

class MediaRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tessaro-media-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "my clip 中.mp4").string();
    content_.resize(100000);
    // Neighbouring bytes differ and the pattern repeats only after 256, so a range that starts a
    // few bytes off does not compare equal: byte 1 is 7 and byte 37 is 259 % 256 = 3.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 % 256);
    std::ofstream(file_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(content_.size()));
    std::ofstream(dir_ / "secret.txt") << "not admitted";

    auto assets = std::make_shared<FakeAssets>();
    assets->files["/assets/hero.mp4"] = std::vector<std::uint8_t>(5000, 42);
    assets->files["/assets/index.js"] = std::vector<std::uint8_t>(10, 1);
    scope_ = std::make_shared<AssetScope>();
    ASSERT_TRUE(scope_->allow_file(file_).ok());
    // Admission succeeds although no such file exists, which lets a test tell 404 (admitted but
    // missing) from 403 (not admitted).
    ASSERT_TRUE(scope_->allow_file((dir_ / "gone.mp4").string()).ok());
    auto route = MediaRoute::start({.scope = scope_, .assets = assets, .app_origin = "tessaro://localhost"});
    ASSERT_TRUE(route.ok()) << route.error().text();
    route_ = route.release_value();
    port_ = std::stoi(route_->origin().substr(std::string("http://127.0.0.1:").size()));
  }
  void TearDown() override {
    // The route goes first, so it is not left serving from a folder that is being deleted.
    route_.reset();
    fs::remove_all(dir_);
  }

  // "GET <path>" with the route's Host header and extra header lines.
  std::string get(const std::string& url_or_path, const std::string& extra = "", const std::string& method = "GET") {
    // A full address must begin with this route's origin, which is cut off by length; any other
    // text is used as the path unchanged.
    std::string path = url_or_path.starts_with("http://") ? url_or_path.substr(route_->origin().size()) : url_or_path;
    // Each line in extra must bring its own "\r\n", because the blank line that ends the headers
    // follows directly.
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra + "\r\n";
  }

  fs::path dir_;
  std::string file_;
  std::string content_;
  std::shared_ptr<AssetScope> scope_;
  std::unique_ptr<MediaRoute> route_;
  int port_ = 0;
};

}  // namespace

TEST_F(MediaRouteTest, AddressesCarryTheSecretPrefix) {
  EXPECT_TRUE(route_->origin().starts_with("http://127.0.0.1:"));
  auto base = route_->base();
  ASSERT_GT(base.size(), route_->origin().size() + 40);  // a long random segment
  // A file path is encoded whole, slashes included, so it forms a single segment. An asset path
  // keeps its slashes and loses only the leading one, as base already ends in a slash.
  EXPECT_EQ(route_->file_url("/a b/c"), base + "file/%2Fa%20b%2Fc");
  EXPECT_EQ(route_->asset_url("/assets/hero.mp4"), base + "asset/assets/hero.mp4");
}

TEST_F(MediaRouteTest, ServesAnAdmittedFileWholeAndByRange) {
  Connection c(port_);
  auto whole = c.send(get(route_->file_url(file_)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content_);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers.count("access-control-allow-origin"), 0u);  // no Origin: no CORS

  // Same connection (kept alive): an open-ended range as the media player sends it, from the app origin.
  auto part = c.send(get(route_->file_url(file_), "Range: bytes=99000-\r\nOrigin: tessaro://localhost\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], "bytes 99000-99999/100000");
  EXPECT_EQ(part.body, content_.substr(99000));
  EXPECT_EQ(part.headers["access-control-allow-origin"], "tessaro://localhost");

  auto suffix = c.send(get(route_->file_url(file_), "Range: bytes=-10\r\n"));
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, content_.substr(content_.size() - 10));

  // Offsets run from 0 to 99999, so 100000 is the first one that can't be served.
  auto beyond = c.send(get(route_->file_url(file_), "Range: bytes=100000-\r\n"));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */100000");

  auto head = c.send(get(route_->file_url(file_), "", "HEAD"), /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "100000");
}

TEST_F(MediaRouteTest, RefusesWhatWasNotAdmitted) {
  auto secret_free = route_->origin() + "/file/" + percent_encode_component(file_);
  std::string other_secret = route_->base();
  // The last character of base is the slash, so this changes the end of the random segment.
  // Choosing between 'a' and 'b' makes sure the result differs while the length stays the same.
  other_secret[other_secret.size() - 2] = other_secret[other_secret.size() - 2] == 'a' ? 'b' : 'a';
  struct Case {
    std::string request;
    int status;
  };
  // In the last row the path is right and only the Host header differs, which is enough for a
  // refusal.
  const Case cases[] = {
      {get(secret_free), 403},                                               // no secret prefix
      {get(other_secret + "file/" + percent_encode_component(file_)), 403},  // a wrong secret
      {get("/"), 403},
      {get(route_->file_url((dir_ / "secret.txt").string())), 403},       // not admitted
      {get(route_->file_url(dir_.string() + "/./my clip 中.mp4")), 403},  // literal paths only
      {get(route_->base() + "file/%2Ftmp%2"), 403},                       // malformed escape
      {get(route_->file_url((dir_ / "gone.mp4").string())), 404},         // admitted, missing
      {get(route_->asset_url("/assets/index.js")), 403},                  // embedded, not media
      {get(route_->asset_url("/assets/missing.mp4")), 404},
      {get(route_->file_url(file_), "", "POST"), 405},
      {"GET " + route_->file_url(file_).substr(route_->origin().size()) + " HTTP/1.1\r\nHost: evil.example:80\r\n\r\n",
       403},
  };
  for (const auto& c : cases) {
    // A new connection for each case, so that a refusal that closes the connection can't affect
    // the next one.
    Connection conn(port_);
    EXPECT_EQ(conn.send(c.request).status, c.status) << c.request;
  }
}

TEST_F(MediaRouteTest, ServesEmbeddedMediaAndAnswersCorsOnlyForTheApp) {
  Connection c(port_);
  auto video = c.send(get(route_->asset_url("/assets/hero.mp4"), "Range: bytes=0-99\r\n"));
  EXPECT_EQ(video.status, 206);
  // The range 0-99 includes both ends, hence 100 bytes, each with the value 42 that SetUp stored.
  EXPECT_EQ(video.body, std::string(100, 42));
  EXPECT_EQ(video.headers["content-range"], "bytes 0-99/5000");

  auto no_origin = c.send(get(route_->asset_url("/assets/hero.mp4"), "", "OPTIONS"));  // preflight from nobody
  EXPECT_EQ(no_origin.status, 403);
  Connection c2(port_);
  auto preflight = c2.send(get(route_->asset_url("/assets/hero.mp4"), "Origin: tessaro://localhost\r\n", "OPTIONS"));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "tessaro://localhost");
  // CORS governs only whether a page's script may read the reply, so a foreign origin still gets
  // status 200, but without the allowing header.
  auto foreign = c2.send(get(route_->asset_url("/assets/hero.mp4"), "Origin: https://example.com\r\n"));
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(MediaRouteTest, ClosesOnRequestBodiesAndConnectionClose) {
  Connection c(port_);
  // If the connection stayed open, an unread "abc" would be taken for the start of the next
  // request; the route answers 400 and closes.
  auto with_body = c.send(get(route_->file_url(file_), "Content-Length: 3\r\n") + "abc");
  EXPECT_EQ(with_body.status, 400);
  EXPECT_TRUE(c.closed_by_peer());

  Connection c2(port_);
  // Range "0-0" asks for a single byte. The close must show both in the reply header and on the
  // socket itself.
  auto once = c2.send(get(route_->file_url(file_), "Range: bytes=0-0\r\nConnection: close\r\n"));
  EXPECT_EQ(once.status, 206);
  EXPECT_EQ(once.headers["connection"], "close");
  EXPECT_TRUE(c2.closed_by_peer());
}

TEST(PercentCodingTest, RoundTripAndRefusals) {
  std::string text = "/home/u/My Videos/clip #1 (中).mp4?x=y&z";
  auto encoded = percent_encode_component(text);
  // Left bare, these characters would split the path or begin a query or fragment.
  EXPECT_EQ(encoded.find_first_of("/ #?&"), std::string::npos);
  EXPECT_EQ(percent_decode(encoded), std::optional<std::string>(text));
  // A cut-off escape, digits that aren't hexadecimal and an encoded zero byte each refuse the
  // whole text; a zero byte would end a C string path early.
  EXPECT_EQ(percent_decode("%2"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
}
