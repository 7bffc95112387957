// The HTTP client against real peers on 127.0.0.1: the shared loopback HTTP(S) peer run by the test, with
// a throwaway CA made at test time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <asio/io_context.hpp>

#include "error/app_error.hpp"
#include "log/log.hpp"
#include "loopback_peer.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "test_ca.hpp"

using namespace std::chrono_literals;
namespace net = tessaro::net;
namespace rt = tessaro::rt;
using tessaro::test_support::Exchange;
using tessaro::test_support::http_response;
using tessaro::test_support::LoopbackPeer;
using tessaro::test_support::PeerOptions;
using tessaro::test_support::ServerCertificate;
using tessaro::test_support::TestCa;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// The client's peers keep connections alive and see each request with its body read.
PeerOptions persistent(std::optional<ServerCertificate> tls = std::nullopt) {
  return {.tls = std::move(tls), .start = PeerOptions::Start::after_body, .keep_alive = true};
}

// A helper that returns a value cannot use ASSERT_*, so a failed creation is thrown; googletest
// reports the exception as a failure of the test that called. The options come by value, so the
// caller's copy keeps its own proxy setting.
std::shared_ptr<net::HttpClient> make_client(net::ClientOptions options = {}) {
  options.use_system_proxy = false;  // NOTE: the tests' traffic stays on loopback whatever the environment says
  auto client = net::HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error().display());
  return client.release_value();
}

net::Request get(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}

// Blocks the test thread until the whole answer, body included, has arrived or failed. An empty
// max_body sets no cap; a cap of 0 is a real one.
net::HttpResult<net::Response> send(net::HttpClient& client, net::Request request,
                                    std::optional<std::uint64_t> max_body = {}) {
  return rt::block_on(client.send(std::move(request), max_body));
}

// The fixed seed makes each run use the same bytes, so a failure can be repeated. Each 32-bit
// output is cut to its low byte. Patternless content makes a lost, doubled or swapped piece show
// up in a comparison.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Reads a whole stream piece by piece; the pieces and the error, if any.
struct Drained {
  // What arrived before the end or the error. It is kept on failure, so a test can check the part
  // that did come through.
  std::string body;
  int pieces = 0;
  std::optional<net::HttpError> error;
};

// next() has three outcomes: a failed result, a good result holding nothing (the end), and a good
// result holding a piece. Hence !piece tests for the error and !*piece for the end, in that order,
// as reading through a failed result would be wrong. The stream is taken by reference and must
// outlive the coroutine.
rt::Task<Drained> drain(net::ResponseStream& stream, std::chrono::milliseconds pause_between = 0ms) {
  Drained out;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) {
      out.error = piece.error();
      co_return out;
    }
    if (!*piece) co_return out;
    // EXPECT, because ASSERT_* contains a plain return, which a coroutine may not have.
    EXPECT_FALSE((*piece)->empty());
    out.body += **piece;
    ++out.pieces;
    if (pause_between > 0ms) co_await rt::sleep(pause_between);
  }
}

// Goes through upload_network_error, so the tests pin the kind names that upload failures carry:
// timeout, reset, tls and connect.
std::string upload_kind(const net::HttpError& e) { return tessaro::upload_network_error(e).network_kind(); }

TEST(HttpClientTest, GetReturnsStatusAllHeadersAndBody) {
  LoopbackPeer server(
      [](Exchange& c) {
        c.write(http_response(201, "hello", "X-Thing: one\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\nETag: \"abc\"\r\n"));
      },
      persistent());
  auto client = make_client();
  auto response = send(*client, get(server.url("/path?q=1")));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->head.status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->head.content_length, 5u);
  EXPECT_EQ(response->head.headers.get("x-thing"), "one");
  EXPECT_EQ(response->head.headers.get("X-THING"), "one");
  EXPECT_EQ(response->head.headers.get("etag"), "\"abc\"");
  // get() gives back one value per name, so the two cookies are counted in the raw entries. The
  // server sent them in different case, and either spelling is accepted here.
  int cookies = 0;
  for (const auto& [name, value] : response->head.headers.entries)
    cookies += name == "set-cookie" || name == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  EXPECT_FALSE(response->head.headers.get("missing"));

  // Taken from the server's side: the target keeps its query, and the client adds no User-Agent,
  // Accept-Encoding or Expect of its own.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_FALSE(seen[0].header("user-agent"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST(HttpClientTest, BodiesGoOutWithExactContentLengthNeverChunkedNorExpect) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tessaro-net-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "source.bin";
  auto content = random_bytes(5 * 1024 * 1024 + 13);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before any case reads it.
  std::ofstream(file, std::ios::binary) << content;

  struct Case {
    const char* name;
    std::string method;
    net::Body body;
    std::string expected;
  };
  // A FileRange is path, offset and length, and expected is cut from content with the same two
  // numbers: offset 1234567 with 2 MiB + 1 gives 2097153 bytes. An offset at the very end with
  // length 0 is a valid empty body.
  std::vector<Case> cases = {
      {"empty string PUT", "PUT", std::string(), ""},
      {"small string PUT", "PUT", std::string("part-bytes"), "part-bytes"},
      // NOTE: above 1 MiB libcurl would add "Expect: 100-continue" unless told not to.
      {"large string PUT", "PUT", content.substr(0, 3 * 1024 * 1024), content.substr(0, 3 * 1024 * 1024)},
      {"file range PUT", "PUT", net::FileRange{file, 1234567, 2 * 1024 * 1024 + 1},
       content.substr(1234567, 2 * 1024 * 1024 + 1)},
      {"whole file PUT", "PUT", net::FileRange{file, 0, content.size()}, content},
      {"empty file range", "PUT", net::FileRange{file, content.size(), 0}, ""},
      {"POST without body", "POST", std::monostate{}, ""},
      {"POST JSON", "POST", std::string("{\"a\":1}"), "{\"a\":1}"},
  };
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "", "ETag: \"e\"\r\n")); }, persistent());
  auto client = make_client();
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    net::Request r;
    r.method = test.method;
    r.url = server.url("/object");
    r.body = test.body;
    auto response = send(*client, r);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->head.headers.get("etag"), "\"e\"");
    // The cases run one after another, so the last recorded request is this one's.
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, test.method);
    EXPECT_FALSE(seen.chunked);
    // A length is sent even for nothing: the POST without a body must carry Content-Length 0.
    EXPECT_EQ(seen.header("content-length"), std::to_string(test.expected.size()));
    EXPECT_FALSE(seen.header("expect"));
    EXPECT_FALSE(seen.header("user-agent"));
    EXPECT_FALSE(seen.header("content-type"));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary on a
    // mismatch.
    EXPECT_TRUE(seen.body == test.expected) << "body differs, " << seen.body.size() << " bytes";
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClientTest, SendsUserAgentAndHeadersOnlyWhenGiven) {
  LoopbackPeer server([](Exchange& c) { c.write(http_response(204, "")); }, persistent());
  net::ClientOptions options;
  options.user_agent = "Tessaro-Test/1";
  auto client = make_client(options);
  auto r = get(server.url("/"));
  r.headers.set("Range", "bytes=5-");
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value needs its own form to reach the server.
  r.headers.set("X-Empty", "");
  auto response = send(*client, r);
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->head.status, 204);
  EXPECT_EQ(response->head.content_length, 0u);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.header("user-agent"), "Tessaro-Test/1");
  EXPECT_EQ(seen.header("range"), "bytes=5-");
  EXPECT_EQ(seen.header("x-empty"), "");
}

TEST(HttpClientTest, RefusesBadRequestsBeforeSending) {
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "")); }, persistent());
  auto client = make_client();
  struct Case {
    const char* name;
    net::Request request;
  };
  // Appends to the raw entries instead of calling set(), so the bad name or value reaches send()
  // as it is, whatever set() may do with it.
  auto with_header = [&](std::string name, std::string value) {
    auto r = get(server.url("/"));
    r.headers.entries.emplace_back(std::move(name), std::move(value));
    return r;
  };
  auto file_body = get(server.url("/"));
  file_body.method = "PUT";
  file_body.body = net::FileRange{"/nonexistent/tessaro-body", 0, 10};
  auto short_file = file_body;
  short_file.body = net::FileRange{"/etc/hostname", 0, 1 << 20};  // a file far shorter than the range
  std::vector<Case> cases = {
      {"file scheme", get("file:///etc/passwd")},
      {"ftp scheme", get("ftp://127.0.0.1/x")},
      {"upper-case FILE scheme", get("FILE:///etc/passwd")},
      {"not a URL", get("just words")},
      {"header injection", with_header("X-A", "1\r\nX-Injected: 2")},
      {"bad header name", with_header("X A", "1")},
      {"missing body file", file_body},
      {"range past the end of the file", short_file},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto response = send(*client, test.request);
    ASSERT_FALSE(response);
    // Bad scheme, bad header and unreadable body all end in the same message, which sets a request
    // that was never sent apart from "error sending request".
    EXPECT_EQ(response.error().message, "error building request");
    EXPECT_FALSE(response.error().timed_out);
    EXPECT_NE(response.error().code, 0);
  }
  // Counts connections, not requests: a refusal must come before a socket to the server is opened.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClientTest, RedirectsFollowedOrNotPerOption) {
  LoopbackPeer server(
      [&](Exchange& c) {
        const auto& r = c.request();
        if (r.target == "/from") c.write(http_response(302, "moved", "Location: /to\r\n"));
        else if (r.target == "/to-file") c.write(http_response(302, "", "Location: file:///etc/passwd\r\n"));
        else if (r.target == "/to-blank") c.write(http_response(302, "", "Location: /the target\r\n"));
        else c.write(http_response(200, "arrived at " + r.target));
      },
      persistent());
  auto following = make_client();
  auto followed = send(*following, get(server.url("/from")));
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "arrived at /to");

  // A Location with a raw blank is followed as libcurl reads it: the blank percent-encoded.
  auto blank = send(*following, get(server.url("/to-blank")));
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_EQ(blank->body, "arrived at /the%20target");

  // A redirect to another scheme is refused even when following.
  auto refused = send(*following, get(server.url("/to-file")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);  // CURLE_UNSUPPORTED_PROTOCOL

  net::ClientOptions no_follow;
  no_follow.follow_redirects = false;
  // Without following, the 302 itself is the answer, with its own Location and body.
  auto direct = make_client(no_follow);
  auto not_followed = send(*direct, get(server.url("/from")));
  ASSERT_TRUE(not_followed) << not_followed.error().display();
  EXPECT_EQ(not_followed->head.status, 302);
  EXPECT_EQ(not_followed->head.headers.get("location"), "/to");
  EXPECT_EQ(not_followed->body, "moved");

  // The streaming head is the final answer's too.
  auto stream = rt::block_on(following->open(get(server.url("/from"))));
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ((*stream)->head().status, 200);
  EXPECT_EQ(rt::block_on(drain(**stream)).body, "arrived at /to");
}

TEST(HttpClientTest, StreamsALargeBodyPieceByPieceWhileTheReaderLags) {
  auto content = random_bytes(6 * 1024 * 1024 + 7, 11);
  LoopbackPeer server(
      [&](Exchange& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
        c.write(head);
        // 24 full writes of 256 KiB and one of 7 bytes. A failed write means the client has gone,
        // so the handler stops.
        for (std::size_t at = 0; at < content.size(); at += 256 * 1024)
          if (!c.write(std::string_view(content).substr(at, 256 * 1024))) return;
      },
      persistent());
  auto client = make_client();
  auto stream = rt::block_on(client->open(get(server.url("/big"))));
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ((*stream)->head().status, 200);
  EXPECT_EQ((*stream)->head().content_length, content.size());
  // A slow reader makes the transfer pause and resume; nothing may be lost or reordered.
  auto drained = rt::block_on(drain(**stream, 2ms));
  ASSERT_FALSE(drained.error) << drained.error->display();
  // More than one piece shows the body was not gathered whole before delivery.
  EXPECT_GT(drained.pieces, 1);
  EXPECT_TRUE(drained.body == content);
  // The end stays the end.
  auto again = rt::block_on((*stream)->next());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The reader is woken per batch of bytes, but a piece below a batch must not wait for more data. The server
// sends the head, then (once the reader waits for the body) the first piece, and the rest only once the reader
// has the first piece (or after 5 s, when the first piece would come with the rest).
TEST(HttpClientTest, APieceSmallerThanABatchReachesTheReaderWithoutMoreData) {
  for (std::size_t first_size : {std::size_t{1}, std::size_t{5000}, std::size_t{70000}}) {
    SCOPED_TRACE(first_size);
    const std::string first = random_bytes(first_size, 3);
    // A promise can be fulfilled once, so each size gets its own, along with its own server. The
    // future is shared so that the handler can hold a copy.
    std::promise<void> got_first;
    auto got = got_first.get_future().share();
    LoopbackPeer server([&, got](Exchange& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size() + 4) + "\r\n\r\n");
      c.pause(200ms);  // the reader parks in next() meanwhile
      c.write(first);
      // Bounded, so that a client which holds the first piece back does not hang the test: after 5
      // s the rest follows, received grows past first and the comparison below fails.
      got.wait_for(5s);
      c.write("rest");
    });
    auto client = make_client();
    auto stream = rt::block_on(client->open(get(server.url("/trickle"))));
    ASSERT_TRUE(stream) << stream.error().display();
    std::string received;
    // The first write may arrive split, so pieces are joined until its length is reached. Going
    // past that length means bytes of the rest were mixed in.
    while (received.size() < first.size()) {
      auto piece = rt::block_on((*stream)->next());
      ASSERT_TRUE(piece && *piece);
      received += **piece;
    }
    // Lets the server send the rest; draining before this would wait out its 5 s limit.
    got_first.set_value();
    EXPECT_TRUE(received == first) << "the first piece came with the rest: " << received.size() << " bytes";
    auto rest = rt::block_on(drain(**stream));
    ASSERT_FALSE(rest.error) << rest.error->display();
    EXPECT_EQ(rest.body, "rest");
  }
}

// A reader on a thread of its own takes the body in batches: every take but the last holds at least a batch
// (the timeout is far beyond the test's run), nothing is lost or reordered, and the end stays the end.
TEST(HttpClientTest, ABlockedTakerGetsTheBodyInBatches) {
  constexpr std::size_t kBatch = 256 * 1024;
  auto content = random_bytes(6 * 1024 * 1024 + 7, 13);
  LoopbackPeer server(
      [&](Exchange& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
        // Each write is a sixteenth of a batch, so a take has to gather several writes to reach
        // kBatch.
        for (std::size_t at = 0; at < content.size(); at += 16 * 1024)
          if (!c.write(std::string_view(content).substr(at, 16 * 1024))) return;
      },
      persistent());
  auto client = make_client();
  auto stream = rt::block_on(client->open(get(server.url("/big"))));
  ASSERT_TRUE(stream) << stream.error().display();
  std::string body;
  std::vector<std::size_t> takes;
  for (;;) {
    // As with next(), an empty good result is the end; otherwise a list of pieces comes whose
    // sizes add up to the take.
    auto taken = (*stream)->take_waiting(kBatch, 600s);
    ASSERT_TRUE(taken) << taken.error().display();
    if (!*taken) break;
    std::size_t size = 0;
    for (const auto& piece : **taken) size += piece.size(), body += piece;
    takes.push_back(size);
  }
  EXPECT_TRUE(body == content);
  ASSERT_FALSE(takes.empty());
  // The last take is exempt because the body is 24 batches plus 7 bytes, so it can end on a short
  // remainder. Writing i + 1 < size avoids the wrap-around of size() - 1 on an empty vector.
  for (std::size_t i = 0; i + 1 < takes.size(); ++i) EXPECT_GE(takes[i], kBatch) << "take " << i;
  auto again = (*stream)->take_waiting(kBatch, 600s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// interrupt() ends a take blocked on a trickling body at once, and every later one, as cancelled; whichever of
// the two comes first, the outcome is the same.
TEST(HttpClientTest, AnInterruptEndsABlockedTakeAtOnce) {
  LoopbackPeer server(
      [](Exchange& c) {
        // One byte every 10 ms needs almost three hours for the 1 MiB the take asks for, so within
        // the 60 s checked below only the interrupt can end it.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        while (c.write("x")) c.pause(10ms);
      },
      persistent());
  auto client = make_client();
  auto stream = rt::block_on(client->open(get(server.url("/trickle"))));
  ASSERT_TRUE(stream) << stream.error().display();
  auto started = Clock::now();
  // A failed ASSERT here leaves only the lambda, so the thread still ends and join() returns.
  std::thread taker([&] {
    auto taken = (*stream)->take_waiting(1024 * 1024, 600s);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().cancelled) << taken.error().display();
  });
  (*stream)->interrupt();
  // Joined before the next take, so two threads do not take from the stream at once.
  taker.join();
  EXPECT_LT(Clock::now() - started, 60s);
  auto later = (*stream)->take_waiting(1024 * 1024, 600s);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().cancelled);
}

// A server that streams without end and notes when the client went away.
struct EndlessServer {
  std::atomic<bool> gone{false};
  std::atomic<long long> gone_at_ns{0};
  // Declared last, so it is built after the two flags and destroyed before them; its handler
  // writes to both.
  LoopbackPeer server{[this](Exchange& c) {
                        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
                        std::string chunk(16 * 1024, 'x');
                        while (c.write(chunk)) {
                        }
                        // Time first, flag second: gone_after reads the time once it has seen the
                        // flag, so the reverse order could give it a zero time.
                        gone_at_ns = Clock::now().time_since_epoch().count();
                        gone = true;
                      },
                      persistent()};
  // Polls for up to 2 s and returns nothing if the server is still sending. The answer uses the
  // time the handler noted, so the polling and the wake-up of this thread are not counted.
  std::optional<std::chrono::milliseconds> gone_after(Clock::time_point since) {
    for (auto deadline = Clock::now() + 2s; Clock::now() < deadline && !gone;) std::this_thread::sleep_for(1ms);
    if (!gone) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point(Clock::duration(gone_at_ns.load())) -
                                                                 since);
  }
};

TEST(HttpClientTest, DroppingAStreamStopsTheTransferAtOnce) {
  EndlessServer peer;
  auto client = make_client();
  auto stream = rt::block_on(client->open(get(peer.server.url("/endless"))));
  ASSERT_TRUE(stream) << stream.error().display();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt::block_on((*stream)->next()));
  std::this_thread::sleep_for(50ms);  // let the transfer fill its buffer and pause
  auto dropped = Clock::now();
  // The arrow reaches the pointer held in the result, so this destroys the response stream itself,
  // with the transfer still unfinished.
  stream->reset();
  auto after = peer.gone_after(dropped);
  ASSERT_TRUE(after) << "the server still sends";
  EXPECT_LT(*after, 100ms);
}

TEST(HttpClientTest, CancellingTheAwaitOfAStreamPieceKeepsTheStream) {
  LoopbackPeer server(
      [](Exchange& c) {
        // Five of the six declared bytes; the last one follows 300 ms later, well after the 50 ms
        // timer below.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst");
        c.pause(300ms);
        c.write("!");
      },
      persistent());
  auto client = make_client();
  auto stream = rt::block_on(client->open(get(server.url("/slow"))));
  ASSERT_TRUE(stream) << stream.error().display();
  auto outcome = rt::block_on([&]() -> rt::Task<std::string> {
    auto first = co_await (*stream)->next();
    // The next piece is late: the timer wins and the wait is abandoned.
    auto raced = co_await ((*stream)->next() || rt::sleep(50ms));
    // The || operator gives the index of the side that finished first and cancels the other: 0 is
    // next(), 1 the timer. The cancelled next() must neither swallow the late byte nor end the
    // stream, which the drain then proves by returning the exclamation mark.
    if (raced.index() != 1) co_return "next won the race";
    auto rest = co_await drain(**stream);
    co_return **first + rest.body;
  }());
  EXPECT_EQ(outcome, "first!");
}

TEST(HttpClientTest, CancellingAnAwaitedRequestAbandonsItAtOnce) {
  std::atomic<bool> closed{false};
  LoopbackPeer server(
      [&](Exchange& c) {
        // Never answers; notices when the client closes the connection.
        c.pause(5s);
        closed = true;
      },
      persistent());
  auto client = make_client();
  auto started = Clock::now();
  // The || completes only after the cancelled side has finished too. The timer wins at 100 ms, so
  // a total under 1 s shows that send() gives up on cancellation instead of waiting out the
  // server's 5 s.
  auto winner = rt::block_on([&]() -> rt::Task<std::size_t> {
    auto raced = co_await (client->send(get(server.url("/hang"))) || rt::sleep(100ms));
    co_return raced.index();
  }());
  auto took = Clock::now() - started;
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(took, 1s);
  // The same for open(), and the client still works afterwards.
  auto winner2 = rt::block_on([&]() -> rt::Task<std::size_t> {
    auto raced = co_await (client->open(get(server.url("/hang"))) || rt::sleep(50ms));
    co_return raced.index();
  }());
  EXPECT_EQ(winner2, 1u);
}

// A listener whose accept queue is full: further connection attempts get no answer to their SYN.
struct Blackhole {
  int listener = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  // Binds to port 0, so the kernel picks a free one, which getsockname reads back. With a backlog
  // of 0 the queue is full after very few connections, since nothing here calls accept.
  Blackhole() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Fill the queue until a connection attempt stays pending.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, or connect() itself would hang on the first attempt that gets no answer.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      // poll returning 0 means the socket did not become writable within 200 ms: the attempt is
      // pending and the queue full. A connected or failed socket would report an event instead,
      // and the loop tries another, 16 at most.
      if (::poll(&p, 1, 200) == 0) break;
    }
  }
  ~Blackhole() {
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
};

TEST(HttpClientTest, TimeOutsAreReportedAsSuch) {
  // Connect time-out.
  {
    Blackhole hole;
    net::ClientOptions options;
    // The hole leaves the handshake unanswered, so this is the limit that has to end the attempt;
    // the 3 s bound below leaves room for a slow machine.
    options.connect_timeout = 300ms;
    auto client = make_client(options);
    auto started = Clock::now();
    auto response = send(*client, get("http://127.0.0.1:" + std::to_string(hole.port) + "/x"));
    ASSERT_FALSE(response);
    EXPECT_LT(Clock::now() - started, 3s);
    const auto& e = response.error();
    EXPECT_TRUE(e.timed_out) << e.display();
    EXPECT_EQ(e.message, "error sending request");
    EXPECT_NE(e.search_text().find("timed out"), std::string::npos) << e.display();
    EXPECT_EQ(upload_kind(e), "timeout");
  }
  // Total time-out while waiting for the answer, and while reading the body.
  LoopbackPeer server(
      [](Exchange& c) {
        const auto& r = c.request();
        // Sends 3 of 10 declared bytes and then goes quiet; the other target gets no byte at all.
        // The 5 s pause outlasts the 300 ms limit, so the client's clock ends both.
        if (r.target == "/stall-body") c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.pause(5s);
      },
      persistent());
  net::ClientOptions options;
  options.total_timeout = 300ms;
  auto client = make_client(options);
  auto no_answer = send(*client, get(server.url("/never")));
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(no_answer.error().timed_out);
  // 28 is CURLE_OPERATION_TIMEDOUT.
  EXPECT_EQ(no_answer.error().code, 28);
  EXPECT_NE(no_answer.error().display().find("error sending request for url (" + server.url("/never") + ")"),
            std::string::npos)
      << no_answer.error().display();

  // The head arrives in time, so open() succeeds. The limit strikes during the body: the bytes
  // already received are handed over first, then the error.
  auto stream = rt::block_on(client->open(get(server.url("/stall-body"))));
  ASSERT_TRUE(stream) << stream.error().display();
  auto drained = rt::block_on(drain(**stream));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.body, "abc");
  EXPECT_TRUE(drained.error->timed_out);
  EXPECT_EQ(drained.error->message, "error reading response body");
}

TEST(HttpClientTest, ABodyShorterThanDeclaredIsAnErrorAndAResetIsNamed) {
  LoopbackPeer server(
      [](Exchange& c) {
        const auto& r = c.request();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        c.write(std::string(5000, 'y'));
        // Gives the client time to read the 5000 bytes, since a reset can throw away data that the
        // receiver has not read yet.
        std::this_thread::sleep_for(20ms);
        if (r.target == "/reset") c.reset();
        else c.close_after();
      },
      persistent());
  auto client = make_client();
  struct Case {
    const char* path;
    const char* word;
  };
  for (auto [path, word] : {Case{"/reset", "reset"}, Case{"/close", "closed"}}) {
    SCOPED_TRACE(path);
    // Each path is tried twice: send() turns the short body into one failure, while the stream
    // hands over the 5000 bytes and fails afterwards.
    auto whole = send(*client, get(server.url(path)));
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().search_text().find(word), std::string::npos) << whole.error().display();
    // Both endings map to the same kind for uploads, although their texts differ.
    EXPECT_EQ(upload_kind(whole.error()), "reset");
    EXPECT_FALSE(whole.error().timed_out);

    auto stream = rt::block_on(client->open(get(server.url(path))));
    ASSERT_TRUE(stream) << stream.error().display();
    auto drained = rt::block_on(drain(**stream));
    ASSERT_TRUE(drained.error) << "a short body ended cleanly";
    EXPECT_EQ(drained.body, std::string(5000, 'y'));
    EXPECT_EQ(drained.error->message, "error reading response body");
    // A failure is repeated, never turned into a clean end.
    auto again = rt::block_on((*stream)->next());
    EXPECT_FALSE(again);
  }
}

TEST(HttpClientTest, ConnectionFailuresSayErrorSendingRequestAndConnect) {
  const std::uint16_t port = tessaro::test_support::closed_port();
  auto client = make_client();
  auto response = send(*client, get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(response);
  auto text = response.error().search_text();
  EXPECT_NE(text.find("error sending request"), std::string::npos) << text;
  EXPECT_NE(text.find("connect"), std::string::npos) << text;
  EXPECT_EQ(upload_kind(response.error()), "connect");
}

TEST(HttpClientTest, AnUntrustedCertificateIsRefusedInBothTrustModes) {
  TestCa ca;
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "secret")); }, persistent(ca.issue_loopback()));
  // OpenSSL's and curl's usual variables naming the throwaway CA change nothing: trust is fixed at build.
  auto dir = std::filesystem::temp_directory_path() / ("tessaro-net-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << ca.cert_pem();
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) ::setenv(name, (dir / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  for (auto trust : {net::Trust::BuiltInRoots, net::Trust::SystemStore}) {
    net::ClientOptions options;
    options.trust = trust;
    auto client = make_client(options);
    auto response = send(*client, get(server.url("/")));
    ASSERT_FALSE(response);
    auto text = response.error().search_text();
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(upload_kind(response.error()), "tls");
  }
  // The environment belongs to the whole process, so the variables would otherwise reach later
  // tests.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) ::unsetenv(name);
  std::filesystem::remove_all(dir);
  // The client broke off during the handshake, so no request, and nothing it carries, was sent.
  EXPECT_TRUE(server.requests().empty());
}

#ifdef TESSARO_TEST_DEV_CA
TEST(HttpClientTest, ADevelopmentBuildTrustsTheDevelopmentCaInBothModes) {
  std::filesystem::path ca_path = TESSARO_TEST_DEV_CA;
  auto key_path = ca_path.parent_path() / "ca.key";
  std::ifstream cert_in(ca_path), key_in(key_path);
  // The private key is needed to sign a server certificate at test time, so without it there is
  // nothing to test against.
  if (!cert_in || !key_in) GTEST_SKIP() << "no development CA key at " << key_path;
  // The extra parentheses keep this from being read as a function declaration.
  std::string ca((std::istreambuf_iterator<char>(cert_in)), {});
  std::string key((std::istreambuf_iterator<char>(key_in)), {});
  // The client trusts the certificate built into it, not the file. If the two differ, the
  // handshakes below would fail for a reason that is hard to see.
  ASSERT_EQ(net::development_ca_pem(), ca) << "the build embedded another development CA; rebuild";
  auto development_ca = TestCa::from_pem(ca, key);
  ASSERT_TRUE(development_ca);
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "trusted")); },
                      persistent(development_ca->issue_loopback()));
  for (auto trust : {net::Trust::BuiltInRoots, net::Trust::SystemStore}) {
    net::ClientOptions options;
    options.trust = trust;
    auto client = make_client(options);
    // The certificate has to cover both the address and the name.
    for (auto host : {"127.0.0.1", "localhost"}) {
      auto response = send(*client, get("https://" + std::string(host) + ":" + std::to_string(server.port()) + "/"));
      ASSERT_TRUE(response) << response.error().display();
      EXPECT_EQ(response->body, "trusted");
    }
  }
}
#endif

#ifdef TESSARO_TEST_DEV_CA
TEST(HttpClientTest, ARedirectNeverLeadsFromHttpsToHttp) {
  std::filesystem::path ca_path = TESSARO_TEST_DEV_CA;
  std::ifstream cert_in(ca_path), key_in(ca_path.parent_path() / "ca.key");
  if (!cert_in || !key_in) GTEST_SKIP() << "no development CA key beside " << ca_path;
  auto development_ca = TestCa::from_pem(std::string((std::istreambuf_iterator<char>(cert_in)), {}),
                                         std::string((std::istreambuf_iterator<char>(key_in)), {}));
  ASSERT_TRUE(development_ca);
  // Declared before secure, whose handler calls plain.url(), so it also outlives it.
  LoopbackPeer plain([](Exchange& c) { c.write(http_response(200, "over clear text")); }, persistent());
  LoopbackPeer secure(
      [&](Exchange& c) {
        const auto& r = c.request();
        if (r.target == "/to-http") c.write(http_response(302, "", "Location: " + plain.url("/taken") + "\r\n"));
        else if (r.target == "/to-http-blank")
          c.write(http_response(302, "", "Location: " + plain.url("/taken here") + "\r\n"));
        else if (r.target == "/to-https") c.write(http_response(301, "", "Location: /arrived\r\n"));
        else c.write(http_response(200, "arrived"));
      },
      persistent(development_ca->issue_loopback()));
  auto client = make_client();
  // Leaving https is refused with the flag off and with it on, although the http target is on
  // loopback, which the flag alone would let through.
  for (bool only_loopback : {false, true}) {
    SCOPED_TRACE(only_loopback ? "update request" : "any request");
    auto followed = get(secure.url("/to-https"));
    followed.http_redirects_only_to_loopback = only_loopback;
    auto response = send(*client, followed);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->body, "arrived");

    auto downgraded = get(secure.url("/to-http"));
    downgraded.http_redirects_only_to_loopback = only_loopback;
    auto refused = send(*client, downgraded);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("refused: it would leave https"), std::string::npos)
        << refused.error().display();
    // The same through a stream (downloads open one).
    auto stream = rt::block_on(client->open(downgraded));
    ASSERT_FALSE(stream);

    // An address with a blank, which libcurl would follow, does not lead to http either.
    auto blank = get(secure.url("/to-http-blank"));
    blank.http_redirects_only_to_loopback = only_loopback;
    ASSERT_FALSE(send(*client, blank));
  }
  EXPECT_TRUE(plain.requests().empty()) << "a request went out over http";
}
#endif

TEST(HttpClientTest, AnUpdateRequestFollowsHttpOnlyToLoopback) {
  LoopbackPeer server(
      [&](Exchange& c) {
        const auto& r = c.request();
        if (r.target == "/to-loopback") c.write(http_response(302, "", "Location: http://localhost:1/nowhere\r\n"));
        else if (r.target == "/to-elsewhere")
          c.write(http_response(302, "", "Location: http://updates.example.invalid/package\r\n"));
        else if (r.target == "/to-elsewhere-blank")
          c.write(http_response(302, "", "Location: http://updates.example.invalid/the package\r\n"));
        else if (r.target == "/to-self") c.write(http_response(307, "", "Location: /arrived\r\n"));
        else c.write(http_response(200, "arrived"));
      },
      persistent());
  auto client = make_client();
  auto request = [&](const char* path) {
    auto r = get(server.url(path));
    r.http_redirects_only_to_loopback = true;
    return r;
  };
  // The server itself speaks http on loopback, so a redirect within it passes the rule.
  auto followed = send(*client, request("/to-self"));
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->body, "arrived");
  // Refused before the name is looked up or anything is sent.
  auto refused = send(*client, request("/to-elsewhere"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("the redirect to http://updates.example.invalid/package was refused: http "
                                           "only to a loopback host"),
            std::string::npos)
      << refused.error().display();
  // A blank is read as libcurl reads it (encoded): the other host is seen, and refused.
  auto blank = send(*client, request("/to-elsewhere-blank"));
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().display().find("the redirect to http://updates.example.invalid/the%20package was refused: "
                                         "http only to a loopback host"),
            std::string::npos)
      << blank.error().display();
  // A loopback host is let through (here nothing listens on it: the connection fails, no refusal).
  auto loopback = send(*client, request("/to-loopback"));
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().display().find("only to a loopback host"), std::string::npos)
      << loopback.error().display();
}

TEST(HttpClientTest, MaxBodyRefusesLongerBodiesDistinguishably) {
  LoopbackPeer server(
      [](Exchange& c) {
        const auto& r = c.request();
        std::string body(100, 'z');
        if (r.target == "/chunked") {
          c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
          // Chunk sizes are hexadecimal: 32 stands for 50 bytes, so two chunks make 100. No total
          // is declared, so the client can notice the excess only while it reads.
          c.write("32\r\n" + body.substr(0, 50) + "\r\n32\r\n" + body.substr(0, 50) + "\r\n0\r\n\r\n");
        } else {
          c.write(http_response(200, body));
        }
      },
      persistent());
  auto client = make_client();
  struct Case {
    const char* path;
    std::uint64_t cap;
    bool accepted;
  };
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99. A cap of 0 refuses the
  // body and does not mean unlimited.
  for (auto [path, cap, accepted] :
       {Case{"/declared", 99, false}, Case{"/declared", 100, true}, Case{"/chunked", 99, false},
        Case{"/chunked", 100, true}, Case{"/declared", 0, false}}) {
    SCOPED_TRACE(std::string(path) + " cap " + std::to_string(cap));
    auto response = send(*client, get(server.url(path)), cap);
    EXPECT_EQ(response.ok(), accepted);
    if (response) {
      EXPECT_EQ(response->body.size(), 100u);
    } else {
      EXPECT_TRUE(response.error().body_too_large) << response.error().display();
      EXPECT_FALSE(response.error().timed_out);
    }
  }
}

TEST(HttpClientTest, RawErrorsAreLoggedWithTheAddressRedacted) {
  const std::uint16_t port = tessaro::test_support::closed_port();
  tessaro::log::install({tessaro::log::Filter::default_filter(), false});
  // Has to exist before from_http_error runs, which is the call that writes the record.
  tessaro::log::Capture capture;
  auto client = make_client();
  auto base = "127.0.0.1:" + std::to_string(port);
  // Carries a user name, a password, a signed query and a fragment; the log may keep the host,
  // port and path.
  auto response = send(*client, get("http://user:pw@" + base + "/bucket/key?X-Amz-Signature=SECRET#frag"));
  ASSERT_FALSE(response);
  auto app_error = tessaro::from_http_error(response.release_error());
  EXPECT_EQ(tessaro::error_text(app_error), "网络请求失败，请稍后重试");
  auto records = capture.matching("tessaro_desktop::error", "网络请求失败，原始错误仅入日志");
  ASSERT_EQ(records.size(), 1u);
  // The logged text keeps the raw error, while the text for the user above is the general one.
  auto logged = records[0].field("error");
  EXPECT_EQ(records[0].level, tessaro::log::Level::Warn);
  EXPECT_NE(logged.find("error sending request for url (http://" + base + "/bucket/key)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw"), std::string::npos) << logged;
}

// curl also reads "http:/user:pw@host" (one slash) as an address with a user-info and sends it; the error
// names that address without it.
TEST(HttpClientTest, AnAddressWithOneSlashIsRedactedToo) {
  const std::uint16_t port = tessaro::test_support::closed_port();
  auto client = make_client();
  auto base = "127.0.0.1:" + std::to_string(port);
  auto response = send(*client, get("http:/user:pw@" + base + "/bucket/key?X-Amz-Signature=SECRET"));
  ASSERT_FALSE(response);
  // Code 7 is CURLE_COULDNT_CONNECT.
  EXPECT_EQ(response.error().code, 7) << response.error().display();  // it got as far as connecting
  EXPECT_EQ(response.error().url, "http://" + base + "/bucket/key");
  EXPECT_EQ(response.error().display().find("pw"), std::string::npos) << response.error().display();
}

// NOTE: a coroutine's arguments live in its frame; a lambda's captures would not outlive the spawn call.
rt::Task<void> fetch_and_count(std::shared_ptr<net::HttpClient> client, std::string url, std::string expected,
                               std::atomic<int>& finished, std::atomic<int>& failed) {
  auto response = co_await client->send(get(url));
  // Counted before finished: the test reads failed as soon as finished reaches its target, and the
  // other order could miss a late failure.
  if (!response || response->body != expected) ++failed;
  ++finished;
}

TEST(HttpClientTest, ManyConcurrentRequestsNeverHoldTheWorkerPool) {
  constexpr int kRequests = 32;
  LoopbackPeer server(
      [](Exchange& c) {
        const auto& r = c.request();
        std::this_thread::sleep_for(500ms);
        c.write(http_response(200, r.target));
      },
      persistent());
  auto client = make_client();
  std::atomic<int> finished{0}, failed{0};
  auto started = Clock::now();
  for (int i = 0; i < kRequests; ++i)
    rt::spawn(
        fetch_and_count(client, server.url("/r" + std::to_string(i)), "/r" + std::to_string(i), finished, failed));
  // While all of them are in flight, the pool still answers at once.
  std::this_thread::sleep_for(50ms);
  // An empty coroutine needs just one free worker. If waiting requests held the workers, it would
  // have to wait for answers that take 500 ms and would miss the 200 ms limit.
  auto probe_started = Clock::now();
  rt::block_on([]() -> rt::Task<void> { co_return; }());
  EXPECT_LT(Clock::now() - probe_started, 200ms);
  while (finished < kRequests && Clock::now() - started < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), kRequests);
  EXPECT_EQ(failed.load(), 0);
  // Blocked workers would need kRequests / workers rounds of 500 ms (at least 2 s with 8 workers).
  EXPECT_LT(Clock::now() - started, 1500ms);
}

// Notes the thread at the start and after each co_await. The loop ends on an error through its
// condition and on the clean end through the break, so a success leaves at least four entries:
// start, send, open and one next().
rt::Task<void> fetch_noting_threads(std::shared_ptr<net::HttpClient> client, std::string url,
                                    std::vector<std::thread::id>& threads, std::string& body) {
  threads.push_back(std::this_thread::get_id());
  auto response = co_await client->send(get(url));
  threads.push_back(std::this_thread::get_id());
  auto stream = co_await client->open(get(url));
  threads.push_back(std::this_thread::get_id());
  if (!response || !stream) co_return;
  while (auto piece = co_await (*stream)->next()) {
    threads.push_back(std::this_thread::get_id());
    if (!*piece) break;
    body += **piece;
  }
}

TEST(HttpClientTest, ResumesTheAwaitingCoroutineOnItsOwnExecutor) {
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "body")); }, persistent());
  auto client = make_client();
  // Run by the test's own thread alone, so an entry with another id would mean the client resumed
  // the coroutine from a thread of its own instead of posting back to its executor.
  asio::io_context context;
  std::vector<std::thread::id> threads;
  std::string body;
  asio::co_spawn(context, fetch_noting_threads(client, server.url("/"), threads, body), asio::detached);
  // Returns once the coroutine has finished, which is why it may refer to the local threads and
  // body.
  context.run();
  EXPECT_EQ(body, "body");
  ASSERT_GE(threads.size(), 4u);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(HttpClientTest, ConnectionsAreReusedUnlessTheCacheIsOff) {
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "ok")); }, persistent());
  auto pooled = make_client();
  // One after another, so each request finds the connection of the previous one idle.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*pooled, get(server.url("/a"))));
  EXPECT_EQ(server.connections(), 1);
  net::ClientOptions no_cache;
  no_cache.max_idle_per_host = 0;
  auto fresh = make_client(no_cache);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(*fresh, get(server.url("/b"))));
  // One connection from the pooled client and one for each of the two later requests.
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClientTest, UsesTheProxyFromTheEnvironmentOnlyWhenAsked) {
  LoopbackPeer proxy([](Exchange& c) { c.write(http_response(200, "via proxy")); }, persistent());
  LoopbackPeer direct([](Exchange& c) { c.write(http_response(200, "direct")); }, persistent());
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto with_proxy = net::HttpClient::create({}).release_value();  // use_system_proxy defaults to true
  auto through = send(*with_proxy, get(direct.url("/target")));
  // Sent while http_proxy is still set, so a direct answer shows that the option, not the
  // environment, decides.
  auto without = send(*make_client(), get(direct.url("/target")));
  ::unsetenv("http_proxy");
  // Checked after the variable is gone, so a failed ASSERT cannot leave the proxy set for later
  // tests.
  ASSERT_TRUE(through) << through.error().display();
  EXPECT_EQ(through->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, direct.url("/target"));  // absolute form: a proxy request
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ(without->body, "direct");
}

}  // namespace

namespace {

// The client's open connection to 127.0.0.1:port, or -1.
int connection_to(std::uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // Entries of this folder are named by descriptor number.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // The test's server runs in this process too, but its accepted socket has the client's port as
    // peer, so only the client's end matches.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port)
      return fd;
  }
  return -1;
}

// Returns -1 when the option cannot be read, a value that none of the expectations accept.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

}  // namespace

TEST(HttpClientTest, DeadPeerDetectionProbesIdleConnectionsAndBoundsUnansweredData) {
  LoopbackPeer server([](Exchange& c) { c.write(http_response(200, "kept")); }, persistent());
  struct Case {
    bool detect;
    int keepalive;
  };
  for (auto [detect, keepalive] : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(detect ? "detecting dead peers" : "plain");
    net::ClientOptions options;
    options.detect_dead_peers = detect;
    auto client = make_client(options);
    auto response = send(*client, get(server.url("/")));
    ASSERT_TRUE(response) << response.error().display();
    int fd = connection_to(server.port());  // kept in the client's pool
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), keepalive);
    // The timers matter only with keep-alive on.
    if (!detect) continue;
    // The numbers agree: 30 s idle plus 6 probes 10 s apart is 90 s, and unanswered data is given
    // up after the same 90000 ms.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
  }
}

TEST(HttpClientTest, AContentLengthThatIsNoUsableLengthFailsBeforeTheHead) {
  // The first three are too large: 2^64 - 1, 2^63 (one more than a signed 64-bit number holds) and
  // a value beyond 64 bits. The other two are negative and no number.
  for (const char* length : {"18446744073709551615", "9223372036854775808", "99999999999999999999", "-5", "ten"}) {
    SCOPED_TRACE(length);
    LoopbackPeer server([length](Exchange& c) {
      c.close_after();
      c.write(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\nConnection: close\r\n\r\n0123456789");
    });
    auto client = make_client();
    auto opened = rt::block_on(client->open(get(server.url("/"))));
    // open() itself fails, so the caller gets no head with a wrong length in it.
    ASSERT_FALSE(opened);
    // A fault in the answer must not look like the caller's own cancellation.
    EXPECT_FALSE(opened.error().cancelled);
  }
}
