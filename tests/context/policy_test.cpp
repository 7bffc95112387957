#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace tessaro::context;

namespace {

const std::string kPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data: https:; media-src 'self' asset: "
    "http://asset.localhost https:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost "
    "http://127.0.0.1:3201 http://localhost:3201 ws://127.0.0.1:3201 ws://localhost:3201 http://127.0.0.1:3211 "
    "http://localhost:3211 ws://127.0.0.1:3211 ws://localhost:3211 https://* wss://*";

AppContext fixture_context(std::string csp = kPolicy, std::vector<std::string> exempt = {"style-src"}) {
  AppContext context;
  context.config.security = SecurityConfig{std::move(csp), std::move(exempt)};
  context.assets = make_asset_table(fixture_assets());
  return context;
}

}  // namespace

TEST(PolicyTest, ThePageGetsSelfItsNoncesAndHashesInANewScriptDirective) {
  auto context = fixture_context();
  std::vector<std::string> nonces = {"Mzk2NjE2", "NzE4Mjgx"};
  const std::string globals = fixture::kMainScriptHash + " " + fixture::kWorkerHash;
  // The generated order of the global hashes is the order of the keys.
  ASSERT_EQ(context.assets->script_hashes("/index.html"),
            (std::vector<std::string>{fixture::kMainScriptHash, fixture::kWorkerHash}));
  EXPECT_EQ(policy_for_page(context, "/index.html", {}), kPolicy + "; script-src 'self' " + globals);
  EXPECT_EQ(policy_for_page(context, "/index.html", nonces),
            kPolicy + "; script-src 'self' 'nonce-Mzk2NjE2' 'nonce-NzE4Mjgx' " + globals);
  EXPECT_EQ(policy_for_page(context, "/guide/index.html", {}), kPolicy + "; script-src 'self' " + globals + " " +
                                                                   fixture::kGuideInlineHash + " " +
                                                                   fixture::kGuideImportMapHash);
}

TEST(PolicyTest, StyleDirectiveStaysAsWrittenAndMediaOriginIsAddedToImagesAndMedia) {
  auto context = fixture_context();
  std::vector<std::string> nonces = {"abc"};
  auto policy = policy_for_page(context, "/index.html", nonces, "http://127.0.0.1:41234");
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos) << policy;
  EXPECT_NE(policy.find("img-src 'self' asset: http://asset.localhost data: https: http://127.0.0.1:41234;"),
            std::string::npos);
  EXPECT_NE(policy.find("media-src 'self' asset: http://asset.localhost https: http://127.0.0.1:41234;"),
            std::string::npos);
  EXPECT_EQ(policy.find("127.0.0.1:41234", policy.find("connect-src")), std::string::npos);
  EXPECT_EQ(policy.find("'nonce-abc'"), policy.rfind("'nonce-abc'"));  // once, in the script directive
  EXPECT_GT(policy.find("'nonce-abc'"), policy.find("script-src"));
}

TEST(PolicyTest, ExistingAndExemptDirectivesAreRespected) {
  struct Case {
    const char* name;
    std::string csp;
    std::vector<std::string> exempt;
    std::string expected;  // for /terms.html, no nonce: only the global hashes apply
  };
  const std::string globals = fixture::kMainScriptHash + " " + fixture::kWorkerHash;
  const std::vector<Case> cases = {
      {"script-src with 'self' already",
       "default-src 'self'; script-src 'self' https://cdn",
       {},
       "default-src 'self'; script-src 'self' https://cdn " + globals},
      {"script-src without 'self'",
       "script-src https://cdn; img-src 'self'",
       {},
       "script-src https://cdn 'self' " + globals + "; img-src 'self'"},
      {"exempt script-src untouched",
       "default-src 'self';  script-src  'none' ",
       {"script-src"},
       "default-src 'self'; script-src  'none'"},
      {"empty parts skipped", ";default-src 'self';;", {}, "default-src 'self'; script-src 'self' " + globals},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy_for_page(fixture_context(c.csp, c.exempt), "/terms.html", {}), c.expected) << c.name;
}
