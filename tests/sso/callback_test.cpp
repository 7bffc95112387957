// The loopback callback: request-target parsing, the state check, the page, and whole exchanges with a
// real socket playing the browser.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <thread>

#include "loopback_client.hpp"
#include "sso/callback.hpp"

using namespace std::chrono_literals;
using namespace tessaro::sso;
using tessaro::Result;
using tessaro::test_support::LoopbackClient;
namespace rt = tessaro::rt;

namespace {

// Given to await_callback as the expected state and also put into the requests, so a case fails
// the check just where it alters the value.
const std::string kState = "W2kq8n1nHhT3Yh0cXbq6Qw";
const std::string kScheme = "quillmere-tessaro-universal";

struct Exchange {
  std::string outcome;  // the code, or the rejection text
  bool ok = false;
  std::string response;  // what the browser received before the connection closed
};

// Binds a listener, lets `browser` talk to it, and returns what await_callback decided.
Exchange run_exchange(const std::function<std::string(std::uint16_t port)>& browser, CallbackLimits limits = {}) {
  // The listener's coroutine gets both promises by reference. They stay valid because this
  // function does not return before `done` has been fulfilled.
  std::promise<std::uint16_t> port;
  std::promise<Result<std::string>> done;
  // The lambda captures nothing and takes parameters instead: captures would live in the temporary
  // closure, which may be gone when the coroutine resumes. `limits` is copied into the coroutine
  // frame.
  rt::spawn([](std::promise<std::uint16_t>& port, std::promise<Result<std::string>>& done,
               CallbackLimits limits) -> rt::Task<void> {
    auto listener = LoopbackListener::bind(co_await asio::this_coro::executor);
    if (!listener.ok()) {
      // Both promises are fulfilled on failure too, or one of the get() calls below would block
      // for ever. Port 0 makes the EXPECT_NE report it.
      port.set_value(0);
      done.set_value(listener.release_error());
      co_return;
    }
    // Published before the wait begins, since the browser on the test thread needs the port to
    // connect.
    port.set_value(listener.value()->port());
    done.set_value(co_await await_callback(*listener.value(), kState, kScheme, limits));
  }(port, done, limits));
  auto p = port.get_future().get();
  EXPECT_NE(p, 0);
  Exchange out;
  // Runs on the test thread and blocks there until the browser has read its answer. The decision
  // is collected afterwards.
  out.response = browser(p);
  auto result = done.get_future().get();
  out.ok = result.ok();
  out.outcome = result.ok() ? result.value() : result.error().text();
  return out;
}

// A browser that sends `pieces` with a pause between them, then reads the answer.
std::function<std::string(std::uint16_t)> browser_sending(std::vector<std::string> pieces, bool close_after = false) {
  // The returned function owns the pieces, so it can outlive the arguments of this call.
  return [pieces = std::move(pieces), close_after](std::uint16_t port) {
    LoopbackClient socket(port);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The pause makes it likely that the pieces arrive in separate reads, which is what the
      // split-request case needs.
      if (i > 0) std::this_thread::sleep_for(60ms);
      socket.send(pieces[i]);
    }
    // Done just for the case that tests end of input. The others leave it out, so the program must
    // decide from the bytes it has.
    if (close_after) socket.finish_sending();
    return socket.read_all();
  };
}

// A complete request with the blank line that ends the headers; the target goes in unescaped, so
// callers encode it themselves.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// Encodes every byte, even letters that would not need it: "W2" becomes "%57%32". The unsigned
// char keeps bytes from 0x80 up from turning negative in the hex format.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

// With no line break find gives npos and substr returns the whole text, so an empty response gives
// "", which the table below uses for "no answer".
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

}  // namespace

TEST(CallbackTargetTest, ParsesTheQueryOfCb) {
  struct Case {
    std::string target;
    // nullopt means the key was missing, "" that it was there without a value: "code&state="
    // yields two empty strings.
    std::optional<std::string> code, state, error;
  };
  // The rules shown: the last repeat wins, "+" and %20 are spaces while %2B is a plus, and names
  // are case-sensitive, so "State" is ignored. A value is split at the first "=" and ends before
  // "#". The stray byte FF becomes the replacement character EF BF BD, and a malformed escape such
  // as %zz stays as it is.
  const Case cases[] = {
      {"/cb?code=A&code=B&state=s", "B", "s", std::nullopt},
      {"/cb?state=a%20b%2Bc&code=x", "x", "a b+c", std::nullopt},
      {"/cb?state=a+b", std::nullopt, "a b", std::nullopt},
      {"/cb", std::nullopt, std::nullopt, std::nullopt},
      {"/cb?", std::nullopt, std::nullopt, std::nullopt},
      {"/cb?&&code&state=", "", "", std::nullopt},
      {"/cb?error=access_denied&State=x&other=1", std::nullopt, std::nullopt, "access_denied"},
      {"/cb?code=%E4%BD%A0%FF", "\xE4\xBD\xA0\xEF\xBF\xBD", std::nullopt, std::nullopt},
      {"/cb?code=a=b&state=s#frag", "a=b", "s", std::nullopt},
      {"/cb?code=%zz", "%zz", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_callback_target(c.target);
    ASSERT_TRUE(parsed.ok()) << c.target;
    EXPECT_EQ(parsed->code, c.code) << c.target;
    EXPECT_EQ(parsed->state, c.state) << c.target;
    EXPECT_EQ(parsed->error, c.error) << c.target;
  }
  // The path has to be exactly "/cb": another case, a trailing slash or a missing leading slash is
  // refused.
  for (auto bad : {"/cb/", "/callback?code=x", "/", "/CB?code=x", "/cb/x", "cb?code=x", "*"}) {
    auto parsed = parse_callback_target(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().text(), "SSO_STATE_INVALID");
  }
}

TEST(CallbackTargetTest, StateCheck) {
  struct Case {
    CallbackParams params;
    std::string expected;  // "" when it passes
  };
  // The state is judged before the error: access_denied with a wrong state is SSO_STATE_INVALID,
  // not a cancellation. With the right state, server_error passes here; the exchange test below
  // expects SSO_CALLBACK_FAILED for it.
  const Case cases[] = {
      {{.code = "c", .state = kState}, ""},
      {{.state = kState, .error = "server_error"}, ""},
      {{.code = "c", .state = kState, .error = "access_denied"}, "SSO_CANCELLED"},
      {{.code = "c"}, "SSO_STATE_INVALID"},
      {{.code = "c", .state = kState + "x"}, "SSO_STATE_INVALID"},
      {{.state = "other", .error = "access_denied"}, "SSO_STATE_INVALID"},
  };
  for (const auto& c : cases) {
    auto checked = check_callback_state(c.params, kState);
    EXPECT_EQ(checked.ok() ? "" : checked.error().text(), c.expected);
  }
}

TEST(CallbackPageTest, ResponseIsExactAndSelfContained) {
  auto response = callback_response("200 OK", CallbackPage::Received, kScheme);
  auto split = response.find("\r\n\r\n");
  // ASSERT because the substr calls that follow rely on a valid position.
  ASSERT_NE(split, std::string::npos);
  // The 4 skips the blank line's "\r\n\r\n", leaving the body alone.
  auto body = response.substr(split + 4);
  // The whole header block is compared, so an added or reordered header fails. Content-Length must
  // be the size in bytes, which for Chinese UTF-8 text is larger than the number of characters.
  EXPECT_EQ(response.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  for (auto piece : {"<!doctype html>", "lang=\"zh-CN\"", "<title>授权信息已接收 · Quillmere.Tessaro</title>",
                     "name=\"referrer\" content=\"no-referrer\"", "Authorization received",
                     "href=\"quillmere-tessaro-universal://open\"", "id=\"return-app\"",
                     "返回云盘应用 · Return to Tessaro", "\u2713", "#34d399", "class=\"aurora\" aria-hidden=\"true\""})
    EXPECT_NE(body.find(piece), std::string::npos) << piece;
  // The page must neither run scripts nor fetch anything from elsewhere, so these fragments may
  // not occur at all.
  for (auto absent : {"<script", "src=", "http://", "https://", "@import"})
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;

  auto cancelled = callback_response("200 OK", CallbackPage::Cancelled, kScheme);
  EXPECT_NE(cancelled.find("已取消登录"), std::string::npos);
  EXPECT_NE(cancelled.find("#a9a6c8"), std::string::npos);
  // The status line comes from the first argument and the page from the second, so one page can go
  // out under different codes.
  auto unverified = callback_response("405 Method Not Allowed", CallbackPage::Unverified, kScheme);
  EXPECT_EQ(status_line(unverified), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(unverified.find("无法验证授权回调"), std::string::npos);
  EXPECT_NE(unverified.find("#fb7185"), std::string::npos);
}

// Requests as a browser (or something else) sends them, and what the program answers.
TEST(AwaitCallbackTest, RequestsAndTheirOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // True ends the client's sending side after the last piece, so the program sees end of input.
    bool close_after;
    std::string outcome;
    bool ok;
    std::string status;  // "" when no response may be written
  };
  // The state stands before the code here, while other cases turn the two round, so the order of
  // parameters is covered as well.
  auto good = get("/cb?state=" + kState + "&code=the-code");
  // The status column separates three endings: 200 for an accepted or cancelled sign-in, 400 or
  // 405 with a page, and a connection closed without a word for a wrong path, a missing target or
  // another provider error. The split case cuts inside the method, after five characters of the
  // state and inside "HTTP", so a request has to be put together before it is judged.
  const Case cases[] = {
      {"whole request", {good}, false, "the-code", true, "HTTP/1.1 200 OK"},
      {"request split across packets",
       {"GE", "T /cb?state=" + kState.substr(0, 5), kState.substr(5) + "&code=split-code HT",
        "TP/1.1\r\nHost: x\r\n\r\n"},
       false,
       "split-code",
       true,
       "HTTP/1.1 200 OK"},
      {"code twice", {get("/cb?code=A&state=" + kState + "&code=B")}, false, "B", true, "HTTP/1.1 200 OK"},
      {"state percent-encoded",
       {get("/cb?code=c&state=" + percent_encoded(kState))},
       false,
       "c",
       true,
       "HTTP/1.1 200 OK"},
      {"wrong path", {get("/callback?state=" + kState + "&code=c")}, false, "SSO_STATE_INVALID", false, ""},
      {"trailing slash", {get("/cb/?state=" + kState + "&code=c")}, false, "SSO_STATE_INVALID", false, ""},
      {"missing state", {get("/cb?code=c")}, false, "SSO_STATE_INVALID", false, "HTTP/1.1 400 Bad Request"},
      {"wrong state", {get("/cb?code=c&state=nope")}, false, "SSO_STATE_INVALID", false, "HTTP/1.1 400 Bad Request"},
      {"access denied",
       {get("/cb?error=access_denied&state=" + kState)},
       false,
       "SSO_CANCELLED",
       false,
       "HTTP/1.1 200 OK"},
      {"other provider error",
       {get("/cb?error=server_error&state=" + kState)},
       false,
       "SSO_CALLBACK_FAILED",
       false,
       ""},
      {"POST",
       {"POST /cb?state=" + kState + "&code=c HTTP/1.1\r\n\r\n"},
       false,
       "SSO_STATE_INVALID",
       false,
       "HTTP/1.1 405 Method Not Allowed"},
      {"lower-case method",
       {"get /cb?state=" + kState + "&code=c HTTP/1.1\r\n\r\n"},
       false,
       "SSO_STATE_INVALID",
       false,
       "HTTP/1.1 405 Method Not Allowed"},
      {"nothing, then close", {}, true, "SSO_STATE_INVALID", false, "HTTP/1.1 405 Method Not Allowed"},
      {"method only", {"GET\r\n"}, false, "SSO_STATE_INVALID", false, ""},
      {"unicode white space separates",
       {"GET\u3000/cb?state=" + kState + "&code=u\u00a0HTTP/1.1\r\n\r\n"},
       false,
       "u",
       true,
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    // Each case gets a listener of its own, so nothing carries over from the one before.
    auto exchange = run_exchange(browser_sending(c.pieces, c.close_after));
    EXPECT_EQ(exchange.outcome, c.outcome) << c.name;
    EXPECT_EQ(exchange.ok, c.ok) << c.name;
    EXPECT_EQ(status_line(exchange.response), c.status) << c.name;
  }
}

TEST(AwaitCallbackTest, OverlongRequestIsJudgedByWhatFitsTheBuffer) {
  std::string head = "GET /cb?state=" + kState + "&code=";
  // Long enough that the request cannot fit into the buffer whole. The sign-in still succeeds,
  // with a shortened code.
  std::string code(20000, 'z');
  auto exchange = run_exchange(browser_sending({head + code + " HTTP/1.1\r\n\r\n"}));
  ASSERT_TRUE(exchange.ok) << exchange.outcome;
  // What remains of the buffer after the head is the code. The head takes 42 bytes: 14 up to
  // "state=", 22 for the state and 6 for "&code=".
  EXPECT_EQ(exchange.outcome.size(), kCallbackBufferSize - head.size());
}

TEST(AwaitCallbackTest, LimitsForConnectionAndRequest) {
  // Nobody connects, so the short connect_wait must end the exchange, not the 5 s meant for the
  // request.
  auto no_browser =
      run_exchange([](std::uint16_t) { return std::string(); }, {.connect_wait = 150ms, .request_wait = 5s});
  EXPECT_EQ(no_browser.outcome, "SSO_LOOPBACK_TIMEOUT");

  auto started = std::chrono::steady_clock::now();
  auto silent = run_exchange(
      [](std::uint16_t port) {
        // Connects and sends nothing, so the wait for a connection is over and request_wait is the
        // limit that applies.
        LoopbackClient socket(port);
        return socket.read_all();
      },
      {.connect_wait = 5s, .request_wait = 200ms});
  EXPECT_EQ(silent.outcome, "SSO_LOOPBACK_TIMEOUT");
  EXPECT_EQ(silent.response, "");  // closed without an answer
  // 3 s lies between the two limits: ending sooner shows that the 200 ms one was used and not the
  // 5 s one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Half a request line, then silence: the limit counts from the accept, not from the last piece.
  auto half = run_exchange(
      [](std::uint16_t port) {
        LoopbackClient socket(port);
        // Stops in the middle of the target with no line break, so there is never enough to judge
        // and the exchange ends by its time limit.
        socket.send("GET /cb?sta");
        return socket.read_all();
      },
      {.connect_wait = 5s, .request_wait = 200ms});
  EXPECT_EQ(half.outcome, "SSO_LOOPBACK_TIMEOUT");
}

TEST(AwaitCallbackTest, OnlyOneConnectionIsEverAccepted) {
  auto exchange = run_exchange([](std::uint16_t port) {
    // Connects before `second` and stays silent, so it holds the single accepted place while the
    // other one tries.
    LoopbackClient first(port);
    std::this_thread::sleep_for(100ms);  // accepted and being read
    LoopbackClient second(port);         // queued by the system, never accepted
    second.send(get("/cb?state=" + kState + "&code=second"));
    // The second request is complete and valid, so silence for 400 ms means that nobody read it,
    // not that it was refused.
    auto answer_to_second = second.read_all(400ms);
    first.send(get("/cb?state=" + kState + "&code=first"));
    // Joined with "|" so that one string carries both answers. A result that begins with "|" shows
    // that the second client received nothing.
    return answer_to_second + "|" + first.read_all();
  });
  // The code must come from the first connection, even though the second sent its request earlier.
  EXPECT_EQ(exchange.outcome, "first");
  EXPECT_EQ(exchange.response.substr(0, exchange.response.find("\r\n")), "|HTTP/1.1 200 OK");
}
