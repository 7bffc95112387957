// Whole sign-ins against a provider and service run by the test on loopback: success, every way to fail,
// cancellation, the callback limit and one sign-in at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/sso_commands.hpp"
#include "fake_provider.hpp"
#include "log/log.hpp"
#include "loopback_client.hpp"
#include "sso/login.hpp"
#include "sso/oidc.hpp"
#include "state/app_state.hpp"

using namespace std::chrono_literals;
using namespace tessaro::sso;
using nlohmann::json;
using tessaro::Result;
using tessaro::test_support::port_accepts;
using tessaro::test_support::port_listening;
namespace rt = tessaro::rt;
namespace tlog = tessaro::log;

namespace {

const std::string kScheme = "quillmere-tessaro-universal";

// Everything one sign-in needs, with its own provider, lock and cancel signal, so tests don't
// affect each other. Hooks and limits are changed before start(), and the harness must outlive
// each run it starts, because the coroutine holds a reference to it.
struct Harness {
  forge::FakeProvider provider;
  rt::AsyncMutex lock;
  rt::Watch<bool>::Sender cancel{false};
  // Built on cancel, so it has to be declared after it.
  SignIns sign_ins{cancel};
  // Atomic because the restore callback runs on the worker pool while the test reads the count.
  std::atomic<int> window_restores{0};
  CallbackLimits limits{.connect_wait = 10s, .request_wait = 5s};

  SignInRequest request(bool reauthorize = false, std::string sign_in_id = {}) const {
    return {.issuer = provider.issuer(),
            .discovery_url = provider.discovery_url(),
            .client_id = forge::FakeProvider::kClientId,
            .api_base = provider.api_base(),
            .desktop_scheme = kScheme,
            .reauthorize = reauthorize,
            .sign_in_id = std::move(sign_in_id)};
  }

  // Only counts its calls. Tests use the count to check that a run restores the window exactly
  // once, however it ends.
  RestoreMainWindow restore() {
    return [this]() -> rt::Task<std::optional<std::string>> {
      ++window_restores;
      co_return std::nullopt;
    };
  }

  // Starts a sign-in on the worker pool; the future holds its outcome.
  std::future<Result<json>> start(SignInRequest request) {
    // Shared, so the promise lives until the coroutine has set it, even though start() returns
    // long before.
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto future = done->get_future();
    // The harness, request and promise are passed as parameters, not captured: parameters are kept
    // in the coroutine frame, while captures would die with the temporary lambda at the first
    // suspension.
    rt::spawn(
        [](Harness& h, SignInRequest request, std::shared_ptr<std::promise<Result<json>>> done) -> rt::Task<void> {
          done->set_value(co_await login(h.lock, h.sign_ins, std::move(request), h.restore(),
                                         FlowOptions{.callback = h.limits, .open_browser = h.provider.browser()}));
        }(*this, std::move(request), done));
    return future;
  }

  // Joins the browser after the outcome is known, so callback_answer() is final when the test
  // reads it.
  Result<json> sign_in(SignInRequest request) {
    auto result = start(std::move(request)).get();
    provider.wait_for_browser();
    return result;
  }
  Result<json> sign_in() { return sign_in(request()); }
};

// Turns both outcomes into text, so a comparison with an expected rejection also shows the JSON of
// an unexpected success.
std::string text_of(const Result<json>& r) { return r.ok() ? r.value().dump() : r.error().text(); }

std::uint16_t redirect_port(const forge::IssuedGrant& grant) {
  auto uri = grant.authorization.at("redirect_uri");
  return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(SignInFlowTest, SignsInAndHandsTheTokensToTheService) {
  Harness h;
  auto result = h.sign_in();
  ASSERT_TRUE(result.ok()) << text_of(result);
  EXPECT_EQ(result.value(),
            json::parse(R"({"accessToken":"svc-access","refreshToken":"svc-refresh","user":{"id":"user-1"}})"));

  auto grant = h.provider.last_grant();
  ASSERT_TRUE(grant);
  // Compares the exact sequence, which the provider keeps apart from the map because the map sorts
  // its names.
  EXPECT_EQ(grant->parameter_order,
            (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge", "code_challenge_method",
                                      "redirect_uri", "scope", "nonce"}));
  EXPECT_EQ(grant->authorization["scope"], "openid profile email");
  EXPECT_EQ(grant->authorization["code_challenge_method"], "S256");
  EXPECT_EQ(grant->authorization["state"].size(), 22u);
  EXPECT_EQ(grant->authorization["nonce"].size(), 22u);
  // The port differs from run to run, so it is read from the address itself; the check is on the
  // fixed parts around it, the numeric host and "/cb".
  EXPECT_EQ(grant->authorization["redirect_uri"], "http://127.0.0.1:" + std::to_string(redirect_port(*grant)) + "/cb");

  // The hand-off body: accessToken then idToken, the ID token as received.
  auto raw = h.provider.last_handoff_raw();
  // rfind from position 0 can only match at the start. The raw text is needed here, as a parsed
  // nlohmann::json object sorts its keys and would hide the order sent.
  EXPECT_EQ(raw.rfind("{\"accessToken\":", 0), 0u) << raw;
  EXPECT_LT(raw.find("accessToken"), raw.find("idToken"));
  auto id_token = h.provider.last_handoff()->at("idToken").get<std::string>();
  // Two dots separate the three parts of a compact JWS: header, claims and signature.
  EXPECT_EQ(std::count(id_token.begin(), id_token.end(), '.'), 2);

  EXPECT_EQ(h.provider.callback_answer().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(h.provider.callback_answer().find("授权信息已接收"), std::string::npos);
  EXPECT_EQ(h.window_restores.load(), 1);
  // The run is over: its port is closed.
  EXPECT_FALSE(port_accepts(redirect_port(*grant)));
}

// Reauthorizing adds one parameter to the usual eight: prompt takes index 7, after scope, and
// pushes nonce to 8.
TEST(SignInFlowTest, ReauthorizingAsksForConsentBeforeTheNonce) {
  Harness h;
  ASSERT_TRUE(h.sign_in(h.request(true)).ok());
  auto order = h.provider.last_grant()->parameter_order;
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order[7], "prompt");
  EXPECT_EQ(order[8], "nonce");
  EXPECT_EQ(h.provider.last_grant()->authorization["prompt"], "consent");
}

// Every way a run can end badly, with what the caller sees and what the log says.
TEST(SignInFlowTest, FailuresAndTheirRejections) {
  using Setup = std::function<void(Harness&)>;
  // Makes a setup that edits the claims and then signs them with the provider's own key, so the
  // signature holds and only the edited claim can cause the rejection. The captures are copies
  // because the hook runs long after this call has returned.
  auto id_token = [](std::function<void(json&)> edit, std::string alg = "RS256") -> Setup {
    return [edit, alg](Harness& h) {
      h.provider.make_id_token = [edit, alg](json claims, const forge::SigningKey& key) {
        edit(claims);
        return forge::make_jws(key, alg, claims);
      };
    };
  };
  struct Case {
    std::string name;
    Setup setup;
    std::string rejection;
    std::string logged;  // part of the WARN record's error field; "" when nothing is logged for the run
  };
  const std::string sso_failed = "SSO_DESKTOP_LOGIN_FAILED";
  // The rejection is compared whole, the logged text as a part. Provider and browser failures
  // share one general code, so there the log is what tells the causes apart.
  const Case cases[] = {
      {"discovery 404",
       [](Harness& h) {
         h.provider.override_path("/.well-known/openid-configuration", {404, {}, "gone"});
       },
       sso_failed, "discovery 请求失败：HTTP 404 Not Found at http://127.0.0.1:"},
      {"discovery redirect is not followed",
       [](Harness& h) {
         // The target is a path that would answer 200 with JSON, so a client that followed it
         // would fail later with another error and not report the 302.
         h.provider.override_path("/.well-known/openid-configuration",
                                  {302, {{"Location", h.provider.issuer() + "/jwks"}}, ""});
       },
       sso_failed, "discovery 请求失败：HTTP 302 Found at "},
      {"discovery status without a phrase",
       [](Harness& h) {
         // 599 has no standard reason phrase, so the log must show the placeholder.
         h.provider.override_path("/.well-known/openid-configuration", {599, {}, ""});
       },
       sso_failed, "HTTP 599 <unknown status code> at "},
      {"discovery issuer with a trailing slash",
       [](Harness& h) { h.provider.edit_metadata = [&h](json& m) { m["issuer"] = h.provider.issuer() + "/"; }; },
       sso_failed, "discovery issuer 不匹配："},
      {"discovery body not metadata",
       [](Harness& h) {
         // Status 200 gets past the status check, which leaves the unreadable body as the cause.
         h.provider.override_path("/.well-known/openid-configuration", {200, {}, "<html>"});
       },
       sso_failed, "provider metadata"},
      {"key set unavailable",
       [](Harness& h) {
         h.provider.override_path("/jwks", {500, {}, ""});
       },
       sso_failed, "key set"},
      {"no token endpoint", [](Harness& h) { h.provider.edit_metadata = [](json& m) { m.erase("token_endpoint"); }; },
       sso_failed, "no token endpoint"},
      {"token endpoint refuses the grant",
       [](Harness& h) {
         h.provider.override_path("/token", forge::HttpReply::json(400, {{"error", "invalid_grant"}}));
       },
       sso_failed, "invalid_grant"},
      {"token answer without an ID token",
       [](Harness& h) { h.provider.edit_token_answer = [](json& a) { a.erase("id_token"); }; }, "SSO_IDENTITY_INVALID",
       ""},
      {"access token not the one of the ID token",
       [](Harness& h) { h.provider.edit_token_answer = [](json& a) { a["access_token"] = "swapped"; }; },
       "SSO_IDENTITY_MISMATCH", ""},
      {"ID token: wrong issuer", id_token([](json& c) { c["iss"] = "https://other.test"; }), sso_failed, "issuer"},
      {"ID token: wrong audience", id_token([](json& c) { c["aud"] = "another-client"; }), sso_failed, "audience"},
      {"ID token: wrong nonce", id_token([](json& c) { c["nonce"] = "replayed"; }), sso_failed, "nonce"},
      {"ID token: expired", id_token([](json& c) { c["exp"] = unix_now() - 3600; }), sso_failed, "expired"},
      {"ID token: wrong at_hash", id_token([](json& c) { c["at_hash"] = "AAAAAAAAAAAAAAAAAAAAAA"; }),
       "SSO_IDENTITY_MISMATCH", ""},
      {"ID token: unknown kid",
       [](Harness& h) {
         // Signed properly, but by a new key whose id the provider's key set doesn't list.
         h.provider.make_id_token = [](json claims, const forge::SigningKey&) {
           return forge::make_jws(forge::SigningKey::rsa("unknown-kid"), "RS256", claims);
         };
       },
       sso_failed, "kid"},
      {"ID token: alg none",
       [](Harness& h) {
         // The final dot leaves an empty signature, so the token still has three parts. It names
         // the provider's real key id, so the refusal must come from the algorithm and not from
         // the key lookup.
         h.provider.make_id_token = [](json claims, const forge::SigningKey& key) {
           return forge::signing_input({{"alg", "none"}, {"kid", key.kid()}}, claims) + ".";
         };
       },
       sso_failed, "not allowed"},
      {"ID token: HS256 keyed with the provider's public key",
       [](Harness& h) {
         // The HMAC secret is the provider's public key in PEM form. A verifier that followed the
         // header's algorithm and used that text as the secret would find the signature correct,
         // so only a check of the allowed algorithms turns it away.
         h.provider.make_id_token = [](json claims, const forge::SigningKey& key) {
           auto input = forge::signing_input({{"alg", "HS256"}, {"kid", key.kid()}}, claims);
           return input + "." + forge::b64(forge::hmac_sha256(key.public_pem(), input));
         };
       },
       sso_failed, "not allowed"},
      {"browser cannot be opened",
       [](Harness& h) {
         // The issuer stays as it was, so discovery passes and the run gets as far as opening this
         // address.
         h.provider.edit_metadata = [](json& m) { m["authorization_endpoint"] = "http://127.0.0.1:1/a"; };
       },
       sso_failed, "browser"},
      {"user denied consent",
       [](Harness& h) {
         // Cuts the run's own state out of the normal redirect, so the denial counts as an answer
         // to this sign-in and doesn't end as SSO_STATE_INVALID.
         h.provider.browser_request = [](const std::string& target) {
           auto state = target.substr(target.find("state="));
           return "GET /cb?error=access_denied&" + state + " HTTP/1.1\r\n\r\n";
         };
       },
       "SSO_CANCELLED", ""},
      {"callback with a foreign state",
       [](Harness& h) {
         // Well formed apart from the state, which is not the one the run sent.
         h.provider.browser_request = [](const std::string&) {
           return std::string("GET /cb?code=x&state=forged HTTP/1.1\r\n\r\n");
         };
       },
       "SSO_STATE_INVALID", ""},
      {"service refuses with a code",
       [](Harness& h) {
         // Sign-in at the provider has succeeded here. The service's own string code reaches the
         // caller as it is, and no warning is logged.
         h.provider.override_path("/v1/auth/oidc/desktop", forge::HttpReply::json(401, {{"code", "ACCOUNT_DISABLED"}}));
       },
       "ACCOUNT_DISABLED", ""},
      {"service fails without a code",
       [](Harness& h) {
         // The service's message is not passed on: without a code the caller gets the general one.
         h.provider.override_path("/v1/auth/oidc/desktop", forge::HttpReply::json(500, {{"message", "boom"}}));
       },
       sso_failed, ""},
      {"service answers a numeric code",
       [](Harness& h) {
         // A code that isn't a string counts as no code at all.
         h.provider.override_path("/v1/auth/oidc/desktop", forge::HttpReply::json(500, {{"code", 7}}));
       },
       sso_failed, ""},
      {"service gateway answers HTML",
       [](Harness& h) {
         // A body that isn't JSON leads to a readable network message in place of a code.
         h.provider.override_path("/v1/auth/oidc/desktop",
                                  {502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"});
       },
       "网络请求失败，请稍后重试", ""},
  };
  // Each case gets a new harness, so hooks, overrides and the restore count don't carry over.
  for (const auto& c : cases) {
    Harness h;
    c.setup(h);
    tlog::Capture capture;
    if (c.name == "browser cannot be opened")
      h.provider.browser_returns = true;  // the default opener below refuses a non-https address
    SignInRequest request = h.request();
    Result<json> result = json(nullptr);
    // Harness::sign_in always passes the provider's browser. This case calls login itself and
    // leaves open_browser unset, so that the default opener runs.
    if (c.name == "browser cannot be opened") {
      std::promise<Result<json>> done;
      rt::spawn([](Harness& h, SignInRequest request, std::promise<Result<json>>& done) -> rt::Task<void> {
        done.set_value(
            co_await login(h.lock, h.sign_ins, std::move(request), h.restore(), FlowOptions{.callback = h.limits}));
      }(h, request, done));
      result = done.get_future().get();
    } else {
      result = h.sign_in(request);
    }
    EXPECT_EQ(text_of(result), c.rejection) << c.name;
    auto records = capture.matching("tessaro_desktop::sso", "Quillmere OIDC 桌面授权失败");
    // An empty text needs its own branch: find("") succeeds on any string, so the check below
    // would prove nothing, whereas here the absence of a record is the point.
    if (c.logged.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      // Guards the records[0] reads below. As an ASSERT it ends the whole test, so the remaining
      // cases are not run.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, tlog::Level::Warn);
      EXPECT_NE(records[0].field("error").find(c.logged), std::string::npos)
          << c.name << ": " << records[0].field("error");
    }
    // Failed and cancelled runs must bring the window back too, and only once.
    EXPECT_EQ(h.window_restores.load(), 1) << c.name;
  }
}

TEST(SignInFlowTest, ServiceAnswersPassThroughUnchanged) {
  Harness h;
  // JSON null is a valid answer with status 200, so the run must succeed with null and not demand
  // an object.
  h.provider.override_path("/v1/auth/oidc/desktop", {200, {{"Content-Type", "application/json"}}, "null"});
  auto result = h.sign_in();
  ASSERT_TRUE(result.ok()) << text_of(result);
  EXPECT_TRUE(result.value().is_null());

  Harness slashes;
  auto request = slashes.request();
  // The base now ends in "/v1//". The provider compares paths exactly, so slashes left in the
  // joined address would get a 404 and no recorded hand-off.
  request.api_base += "//";
  auto answered = slashes.sign_in(request);
  ASSERT_TRUE(answered.ok()) << text_of(answered);
  EXPECT_TRUE(slashes.provider.last_handoff().has_value());
}

TEST(SignInFlowTest, CancelDuringTheWaitClosesThePortAtOnce) {
  Harness h;
  h.provider.browser_returns = false;  // the user leaves the browser page open
  auto pending = h.start(h.request());
  std::optional<forge::IssuedGrant> grant;
  // Polls for up to 5 seconds (500 times 10 ms). A grant shows that the program has asked for its
  // browser, which is the earliest moment the redirect port is known here.
  for (int i = 0; i < 500 && !(grant = h.provider.last_grant()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(grant);
  auto port = redirect_port(*grant);
  std::this_thread::sleep_for(50ms);  // well into the wait for the browser
  ASSERT_TRUE(port_listening(port));

  auto cancelled_at = std::chrono::steady_clock::now();
  h.cancel.send(true);  // what sso_cancel does
  // The harness allows 10 seconds for the callback, so an end within 100 ms can only come from the
  // cancel.
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::ready);
  EXPECT_EQ(text_of(pending.get()), "SSO_CANCELLED");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 100ms);
  EXPECT_FALSE(port_listening(port));
  EXPECT_FALSE(port_accepts(port));  // a late redirect finds nothing
  EXPECT_EQ(h.window_restores.load(), 1);
}

TEST(SignInFlowTest, CallbackWaitEndsWithTheLoopbackTimeout) {
  Harness h;
  h.provider.browser_returns = false;
  // Much shorter than the harness's 10 seconds. The bound of 5 seconds below leaves room for a
  // slow machine yet would still catch a run that ignored this limit.
  h.limits.connect_wait = 200ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(h.sign_in()), "SSO_LOOPBACK_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SignInFlowTest, EarlierCancelDoesNotEndTheNextSignIn) {
  Harness h;
  // The signal stays true after this, so the next run must not take the old value for a cancel of
  // its own.
  h.cancel.send(true);  // sso_cancel while nothing ran
  EXPECT_TRUE(h.sign_in().ok());
}

TEST(SignInFlowTest, SignInsRunOneAtATime) {
  Harness h;
  h.provider.browser_returns = false;
  // Longer than the 300 ms check below, so the first run still holds the lock then, and short
  // enough to end by itself and let the second in.
  h.limits.connect_wait = 1s;
  auto first = h.start(h.request());
  std::optional<forge::IssuedGrant> grant;
  for (int i = 0; i < 500 && !(grant = h.provider.last_grant()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(grant);  // the first is waiting for its browser
  // Affects only the second run: the provider reads the flag under the same lock in which it
  // stores the grant, so once the grant is visible the first browser has already decided not to
  // return.
  h.provider.browser_returns = true;
  auto second = h.start(h.request());
  // The second waits for the lock while the first waits for its browser.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // Each browser run makes a fresh random code, so an unchanged code means that no second browser
  // was opened.
  EXPECT_EQ(h.provider.last_grant()->code, grant->code);
  EXPECT_EQ(text_of(first.get()), "SSO_LOOPBACK_TIMEOUT");
  EXPECT_TRUE(second.get().ok());
  h.provider.wait_for_browser();
}

// A prompt closed while another sign-in runs names its own: the running one goes on, the named one ends
// when its turn comes without opening a browser, and a cancel of a sign-in that is over ends nothing.
// (The second may not have reached its first step when the cancel comes: the cancel waits for it.)
TEST(SignInFlowTest, ACancelEndsOnlyTheSignInItNames) {
  Harness h;
  h.provider.browser_returns = false;
  auto first = h.start(h.request(true, "switch"));
  std::optional<forge::IssuedGrant> grant;
  for (int i = 0; i < 500 && !(grant = h.provider.last_grant()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(grant);  // the switch's sign-in waits for its browser
  auto second = h.start(h.request(false, "prompt"));

  h.sign_ins.cancel("prompt");
  // The cancel named the other sign-in, so this one must go on. The 300 ms lie far below its 10
  // second callback limit, so the limit can't interfere.
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);  // still waiting for its turn

  // Ending the first run frees the lock, and the second then gets its turn and must find the
  // cancel that was sent before it could run.
  h.sign_ins.cancel("switch");
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(text_of(first.get()), "SSO_CANCELLED");
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(text_of(second.get()), "SSO_CANCELLED");
  EXPECT_EQ(h.provider.last_grant()->code, grant->code);  // no browser opened for the cancelled one

  // Set only now, so a browser opened for the third sign-in does return and the run can succeed.
  h.provider.browser_returns = true;
  h.sign_ins.cancel("switch");  // over: names nobody
  // Both names belong to finished sign-ins. Neither cancel may be kept and applied to the next
  // run, which has a name of its own.
  h.sign_ins.cancel("prompt");
  auto third = h.sign_in(h.request(false, "prompt-2"));
  EXPECT_TRUE(third.ok()) << text_of(third);
}

TEST(SsoLoginCommandTest, InvalidSchemeRejectsBeforeAnythingElse) {
  tessaro::AppState state;
  int restores = 0;
  auto restore = [&restores]() -> rt::Task<std::optional<std::string>> {
    ++restores;
    co_return std::nullopt;
  };
  // An empty text, a capital letter, a leading digit, an underscore and a dot. The rule is
  // narrower than general URI syntax, which allows capitals and dots.
  for (std::string scheme : {"", "Quillmere", "1abc", "a_b", "a.b"}) {
    // Released at the end of each pass, so the next scheme can take it again.
    auto held = state.sso_lock.try_lock();  // a held lock would make a lock-taking run hang
    ASSERT_TRUE(held.owns());
    // Raised beforehand so that a run which cleared the signal on starting would be caught by the
    // check at the end.
    state.sso_cancel_tx.send(true);
    SignInRequest args{.issuer = "https://id.test",
                       .discovery_url = "https://id.test/d",
                       .client_id = "c",
                       .api_base = "https://api.test",
                       .desktop_scheme = scheme};
    auto result = rt::block_on([](tessaro::AppState& state, SignInRequest args,
                                  RestoreMainWindow restore) -> rt::Task<std::optional<Result<json>>> {
      co_return co_await tessaro::commands::sso_login(state, std::move(args), std::move(restore));
    }(state, args, restore));
    // The outcome is checked for presence first, since reading an empty optional would be
    // undefined.
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().text(), "DESKTOP_SCHEME_INVALID") << scheme;
    EXPECT_TRUE(state.sso_cancel_tx.current());  // signal untouched
  }
  // Unlike the failures of a started sign-in, a bad scheme must not touch the window.
  EXPECT_EQ(restores, 0);
}
