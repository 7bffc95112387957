// JOSE and the OpenID Connect client pieces: base64url, keys, signatures, ID-token claims, PKCE, addresses.
#include <gtest/gtest.h>

#include "sso/base64url.hpp"
#include "sso/jose.hpp"
#include "sso/oidc.hpp"
#include "token_forge.hpp"

using namespace tessaro::sso;
using nlohmann::json;
using tessaro::sso::forge::b64;
using tessaro::sso::forge::make_jws;
using tessaro::sso::forge::SigningKey;

namespace {

// The same three values go into good_claims() and expected(), so a case that changes one claim can
// fail on that claim alone.
const std::string kIssuer = "https://localhost:47443";
const std::string kClient = "tessaro-desktop";
const std::string kNonce = "n-0S6_WzA2Mj";

// Keys made once: RSA generation is slow enough to matter across many cases.
const SigningKey& rsa_key() {
  // Some cases make another key under the kid "rsa-1" on purpose, so the kid alone doesn't
  // identify this key.
  static const auto key = SigningKey::rsa("rsa-1");
  return key;
}
const SigningKey& ec_key() {
  static const auto key = SigningKey::ec("ec-1");
  return key;
}

// Holds exactly one RSA and one EC key, which is what lets a token without a kid find its single
// candidate. The check is EXPECT because a fatal googletest assertion can't be used in a function
// that returns a value.
jose::KeySet provider_keys() {
  auto set = jose::KeySet::parse(json{{"keys", {rsa_key().jwk(), ec_key().jwk()}}});
  EXPECT_TRUE(set.ok());
  return set.release_value();
}

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }
// Whole seconds since the Unix epoch, the unit that exp and iat use in a token.
long long unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count(); }

// A claim set that passes every check in verify_id_token. It is rebuilt on each call, so exp stays
// 600 seconds ahead however long key generation has taken.
json good_claims() {
  return {{"iss", kIssuer},          {"sub", "user-1"},   {"aud", kClient},
          {"exp", unix_now() + 600}, {"iat", unix_now()}, {"nonce", kNonce}};
}

// Reads the clock on each call. Callers make the token first and the expectations afterwards, so
// iat isn't later than the time it is checked against.
IdTokenExpectations expected() { return {.issuer = kIssuer, .client_id = kClient, .nonce = kNonce, .now = now()}; }

}  // namespace

TEST(Base64UrlTest, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 go through each remainder modulo 3 at least twice, so whole groups and both
  // kinds of short last group are encoded.
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00\x01"}) {
    auto decoded = base64url_decode(base64url_encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
  // The bits of FB FF split into 62, 63 and 60. The first two are the values whose characters
  // differ from plain base64, hence "-" and "_".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // "Z" carries only 6 bits, less than a byte. "Zh" would give "f" like "Zg", but its four
  // leftover bits are 0001 instead of zero.
  for (auto bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9v", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Base64UrlTest, DecodesOnlyTheOneUnpaddedFormOfEachValue) {
  using namespace std::string_literals;
  // The s suffix keeps the leading NUL of "\0\1\2", which a plain C string would end at.
  const std::pair<std::string, std::string> good[] = {{"", ""},        {"Zg", "f"},         {"Zm8", "fo"},
                                                      {"Zm9v", "foo"}, {"AAEC", "\0\1\2"s}, {"-_8", "\xfb\xff"}};
  // Compares an optional with a string, so a refused decode counts as unequal and fails here
  // without being dereferenced.
  for (const auto& [text, bytes] : good) EXPECT_EQ(base64url_decode(text), bytes) << text;
  // Elements are std::string so that the ones with a NUL keep their full length. Literals such as
  // "\xC3" "A" are split because a hex escape takes in every hex digit that follows, and "A" is
  // one.
  const std::string bad[] = {
      "Zm8=",
      "Zg=",
      "Zg=a",
      "=Zg",  // padding, anywhere
      "Zm9",
      "Zk",     // leftover bits that are not zero
      "Zm9vY",  // one character past a whole group
      "Zm9v\0"s,
      "\0Zg"s,
      "Zm9v\n",  // NUL and line breaks
      "\xC3"
      "A",
      "\x80"
      "AA",
      "Zm9v\xC3\xA9",
      "\xFF"
      "A",  // bytes past ASCII, first or later
  };
  // PrintToString escapes NUL and non-ASCII bytes, which keeps the failure message readable.
  for (const auto& text : bad) EXPECT_FALSE(base64url_decode(text)) << testing::PrintToString(text);
}

TEST(JoseTest, KeysFromJwksAndTheirChecks) {
  EXPECT_TRUE(jose::PublicKey::from_jwk(rsa_key().jwk()).ok());
  EXPECT_TRUE(jose::PublicKey::from_jwk(ec_key().jwk()).ok());
  EXPECT_TRUE(jose::PublicKey::from_jwk(SigningKey::ec("p384", "P-384").jwk()).ok());

  auto off_curve = ec_key().jwk();
  auto y = *base64url_decode(off_curve["y"].get<std::string>());
  // Flipping the lowest bit of y while x stays the same moves the point off the curve. The
  // coordinate keeps its 32 bytes, so its length can't be the reason for the refusal.
  y.back() = static_cast<char>(y.back() ^ 1);
  off_curve["y"] = b64(y);
  auto small_rsa = SigningKey::rsa("small", 1024).jwk();
  auto no_n = rsa_key().jwk();
  no_n.erase("n");
  // Besides the damaged keys, this covers a symmetric key, a curve outside the three accepted
  // above, and JSON that isn't an object.
  const json refused[] = {off_curve,
                          small_rsa,
                          no_n,
                          json{{"kty", "oct"}, {"k", "c2VjcmV0"}},
                          json{{"kty", "EC"}, {"crv", "secp256k1"}, {"x", "AA"}, {"y", "AA"}},
                          json("x")};
  for (const auto& jwk : refused) EXPECT_FALSE(jose::PublicKey::from_jwk(jwk).ok()) << jwk.dump();

  // Unusable members of a set are left out; the set itself must have a "keys" array.
  auto set = jose::KeySet::parse(json{{"keys", {rsa_key().jwk(), small_rsa, json{{"kty", "OKP"}}}}});
  ASSERT_TRUE(set.ok());
  // Of the three members, the 1024-bit RSA key and the OKP entry are dropped and the 2048-bit key
  // stays.
  EXPECT_EQ(set->keys.size(), 1u);
  EXPECT_FALSE(jose::KeySet::parse(json{{"key", json::array()}}).ok());
}

TEST(JoseTest, VerifiesEveryAllowedAlgorithm) {
  // The cases below hold pointers to these two keys, so they must live until the loop ends. Each
  // of the four keys has its own kid, by which a token's header names the key to use.
  auto p384 = SigningKey::ec("p384", "P-384");
  auto p521 = SigningKey::ec("p521", "P-521");
  auto keys = jose::KeySet::parse(json{{"keys", {rsa_key().jwk(), ec_key().jwk(), p384.jwk(), p521.jwk()}}});
  ASSERT_TRUE(keys.ok());
  struct Case {
    const SigningKey* key;
    std::string alg;
  };
  // One RSA key serves all six RS and PS algorithms, while each ES algorithm belongs to one curve.
  // ES512 goes with P-521: the 512 is the hash size, not the curve size.
  const Case cases[] = {{&rsa_key(), "RS256"}, {&rsa_key(), "RS384"}, {&rsa_key(), "RS512"},
                        {&rsa_key(), "PS256"}, {&rsa_key(), "PS384"}, {&rsa_key(), "PS512"},
                        {&ec_key(), "ES256"},  {&p384, "ES384"},      {&p521, "ES512"}};
  for (const auto& c : cases) {
    auto verified = jose::verify_compact(make_jws(*c.key, c.alg, good_claims()), *keys);
    ASSERT_TRUE(verified.ok()) << c.alg << ": " << verified.error();
    // Checks that the verifier reports the algorithm it used, not only that the signature passed.
    EXPECT_EQ(jose::algorithm_name(verified->algorithm), c.alg);
    EXPECT_EQ(verified->payload["sub"], "user-1");
  }
}

// Tampered ID tokens: each must be refused, with the reason named for the log.
TEST(IdTokenTest, TamperedTokensAreRefused) {
  auto keys = provider_keys();
  // Replaces a claim or adds one. "azp", for instance, isn't in good_claims().
  auto claims_with = [](const char* name, json value) {
    auto c = good_claims();
    c[name] = std::move(value);
    return c;
  };
  auto claims_without = [](const char* name) {
    auto c = good_claims();
    c.erase(name);
    return c;
  };
  auto rsa_signed = [](const json& claims) { return make_jws(rsa_key(), "RS256", claims); };
  // The trailing dot leaves an empty third part. The token therefore still has three parts and is
  // refused for its algorithm, not its shape.
  auto unsigned_token = [](const json& header) { return forge::signing_input(header, good_claims()) + "."; };
  // Builds a token whose HMAC is correct for a key made of public text. A verifier that let the
  // header choose HMAC and used the provider's public key as the shared key would accept it, so
  // HS256 has to be refused as an algorithm.
  auto hs256_with_public_key = [](const std::string& secret) {
    json header = {{"alg", "HS256"}, {"kid", "rsa-1"}};
    auto input = forge::signing_input(header, good_claims());
    return input + "." + b64(forge::hmac_sha256(secret, input));
  };
  // Changes one bit of the decoded bytes and encodes them again. Length and encoding stay valid,
  // which leaves the signature check as the one that must fail.
  auto flip_signature = [](std::string token) {
    auto sig = *base64url_decode(token.substr(token.rfind('.') + 1));
    sig[5] = static_cast<char>(sig[5] ^ 0x40);
    return token.substr(0, token.rfind('.') + 1) + b64(sig);
  };
  // Keeps the header and the original signature, whose dot is included in substr(last), and puts
  // other claims between them.
  auto swap_payload = [&](std::string token) {
    auto first = token.find('.'), last = token.rfind('.');
    return token.substr(0, first + 1) + b64(claims_with("sub", "admin").dump()) + token.substr(last);
  };

  // The reason is searched for as a substring of the error. This keeps a case from passing because
  // some other check refused the token first.
  struct Case {
    std::string name;
    std::string token;
    std::string reason;  // a word of the failure's description
  };
  // "extra audience" is refused although the client is in the list. "RSA kid with an EC algorithm"
  // overrides only the header, and the signature underneath is still RS256. "two parts" signs
  // twice, which works because both tokens have the same length, so the last dot of one marks the
  // cut in the other.
  const Case cases[] = {
      {"wrong issuer", rsa_signed(claims_with("iss", "https://evil.example")), "issuer"},
      {"issuer with trailing slash", rsa_signed(claims_with("iss", kIssuer + "/")), "issuer"},
      {"wrong audience", rsa_signed(claims_with("aud", "someone-else")), "audience"},
      {"extra audience", rsa_signed(claims_with("aud", json::array({kClient, "someone-else"}))), "audience"},
      {"wrong authorized party", rsa_signed(claims_with("azp", "someone-else")), "authorized party"},
      {"no audience", rsa_signed(claims_without("aud")), "audience"},
      {"wrong nonce", rsa_signed(claims_with("nonce", "other")), "nonce"},
      {"no nonce", rsa_signed(claims_without("nonce")), "nonce"},
      {"expired", rsa_signed(claims_with("exp", unix_now() - 3600)), "expired"},
      {"no expiry", rsa_signed(claims_without("exp")), "expiry"},
      {"issued in the future", rsa_signed(claims_with("iat", unix_now() + 3600)), "future"},
      {"no issue time", rsa_signed(claims_without("iat")), "issue time"},
      {"unknown kid", make_jws(SigningKey::rsa("rsa-unknown"), "RS256", good_claims()), "kid"},
      {"known kid, other key", make_jws(SigningKey::rsa("rsa-1"), "RS256", good_claims()), "signature"},
      {"alg none", unsigned_token(json{{"alg", "none"}}), "not allowed"},
      {"alg none with kid", unsigned_token(json{{"alg", "none"}, {"kid", "rsa-1"}}), "not allowed"},
      {"HS256 keyed with the public key (PEM)", hs256_with_public_key(rsa_key().public_pem()), "not allowed"},
      {"HS256 keyed with the JWK", hs256_with_public_key(rsa_key().jwk().dump()), "not allowed"},
      {"RSA kid with an EC algorithm", make_jws(rsa_key(), "RS256", good_claims(), {{"alg", "ES256"}}), "key"},
      {"critical extension", make_jws(rsa_key(), "RS256", good_claims(), {{"crit", {"exp"}}}), "critical"},
      {"signature altered", flip_signature(rsa_signed(good_claims())), "signature"},
      {"claims swapped", swap_payload(rsa_signed(good_claims())), "signature"},
      {"two parts", rsa_signed(good_claims()).substr(0, rsa_signed(good_claims()).rfind('.')), "three"},
  };
  for (const auto& c : cases) {
    auto result = verify_id_token(c.token, keys, expected());
    // Fatal, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
  }
  // The unaltered token passes with the same keys and expectations, so the refusals above come
  // from the alterations. The second token shows that an azp naming this client is accepted, and
  // so is an EC signature.
  EXPECT_TRUE(verify_id_token(rsa_signed(good_claims()), keys, expected()).ok());
  EXPECT_TRUE(verify_id_token(make_jws(ec_key(), "ES256", claims_with("azp", kClient)), keys, expected()).ok());
}

TEST(IdTokenTest, TokenWithoutKidNeedsExactlyOneSuitableKey) {
  // Built by hand because make_jws always writes a kid into the header.
  auto token = forge::signing_input(json{{"alg", "RS256"}}, good_claims());
  // The signature is computed over header.payload before anything is appended, so the dot and the
  // signature aren't part of the signed text.
  token += "." + b64(rsa_key().sign("RS256", token));
  EXPECT_TRUE(verify_id_token(token, provider_keys(), expected()).ok());  // one RSA key, one EC key
  // The signing key is in this set, yet the token must be refused: with two RSA keys and no kid,
  // the verifier may not try them in turn.
  auto two_rsa = jose::KeySet::parse(json{{"keys", {rsa_key().jwk(), SigningKey::rsa("rsa-2").jwk()}}});
  auto refused = verify_id_token(token, *two_rsa, expected());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("several"), std::string::npos);
}

// The value is the left half of the digest that the algorithm uses, in base64url. SHA-256 leaves
// 16 bytes and 22 characters; SHA-384 leaves 24 bytes and 32 characters.
TEST(IdTokenTest, AccessTokenHashMatchesTheStandardExample) {
  // OpenID Connect Core, the implicit-flow example ID token (RS256).
  EXPECT_EQ(access_token_hash(jose::Algorithm::RS256, "jHnGEmWYIS4KqHjW8lwVqTpcTwGMaEr9o7Q6av2OB7C"),
            "77QmUPtjPfzWtF2AnpK9RQ");
  EXPECT_EQ(access_token_hash(jose::Algorithm::ES384, "x").size(), 32u);  // 24 bytes
}

TEST(PkceTest, ChallengeAndRandomSizes) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = Pkce::generate(), b = Pkce::generate();
  // 43 characters are the unpadded form of 32 bytes, and also the shortest verifier that PKCE
  // permits.
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, s256_challenge(a.verifier));
  // The argument counts bytes, not characters: 16 bytes are 128 bits, which take 22 characters of
  // 6 bits.
  EXPECT_EQ(random_token(16).size(), 22u);
}

TEST(AuthorizationUrlTest, ParametersInOrderAndExistingQueryKept) {
  AuthorizationRequest request{.client_id = "tessaro desktop",
                               .state = "st",
                               .code_challenge = "ch",
                               .redirect_uri = "http://127.0.0.1:5000/cb",
                               .nonce = "no"};
  // Stops before the nonce because prompt=consent goes between scope and nonce when reauthorize is
  // set. Values are form-encoded: a space becomes "+", and ":" and "/" become %3A and %2F.
  const std::string tail =
      "response_type=code&client_id=tessaro+desktop&state=st&code_challenge=ch&code_challenge_method=S256"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb&scope=openid+profile+email";
  EXPECT_EQ(authorization_url("https://id.test/auth", request), "https://id.test/auth?" + tail + "&nonce=no");
  EXPECT_EQ(authorization_url("https://id.test/auth?tenant=a", request),
            "https://id.test/auth?tenant=a&" + tail + "&nonce=no");
  // An address that already ends in "?" gets no second "?" and no leading "&".
  EXPECT_EQ(authorization_url("https://id.test/auth?", request), "https://id.test/auth?" + tail + "&nonce=no");
  request.reauthorize = true;
  // The query has to go in front of the fragment; after the "#" it would not be sent to the
  // server.
  EXPECT_EQ(authorization_url("https://id.test/auth#x", request),
            "https://id.test/auth?" + tail + "&prompt=consent&nonce=no#x");
}

TEST(ProviderMetadataTest, RequiredMembers) {
  json good = {{"issuer", kIssuer},
               {"authorization_endpoint", kIssuer + "/api/sso/auth"},
               {"token_endpoint", kIssuer + "/api/sso/token"},
               {"jwks_uri", kIssuer + "/api/sso/jwks"},
               {"response_types_supported", {"code"}},
               {"subject_types_supported", {"public"}},
               {"id_token_signing_alg_values_supported", {"RS256"}}};
  auto parsed = parse_provider_metadata(good.dump());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->issuer, kIssuer);
  EXPECT_EQ(parsed->token_endpoint, kIssuer + "/api/sso/token");

  auto without_token = good;
  without_token.erase("token_endpoint");
  ASSERT_TRUE(parse_provider_metadata(without_token.dump()).ok());
  // A missing token endpoint is no error at this stage. It comes back as an empty optional, which
  // the caller must test before use.
  EXPECT_FALSE(parse_provider_metadata(without_token.dump())->token_endpoint.has_value());

  for (auto name : {"issuer", "authorization_endpoint", "jwks_uri", "subject_types_supported"}) {
    // Each pass starts from the complete document, so one member is missing at a time.
    auto missing = good;
    missing.erase(name);
    EXPECT_FALSE(parse_provider_metadata(missing.dump()).ok()) << name;
  }
  auto bad_url = good;
  bad_url["jwks_uri"] = "not an address";
  EXPECT_FALSE(parse_provider_metadata(bad_url.dump()).ok());
  // The first text isn't JSON at all, the second is valid JSON but not an object. Both must come
  // back as errors.
  EXPECT_FALSE(parse_provider_metadata("<html>").ok());
  EXPECT_FALSE(parse_provider_metadata("[]").ok());
}

TEST(TokenResponseTest, AnswersOfTheTokenEndpoint) {
  auto ok = parse_token_response(200, R"({"access_token":"at","token_type":"Bearer","id_token":"a.b.c"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->access_token, "at");
  EXPECT_EQ(ok->id_token, "a.b.c");
  auto no_id = parse_token_response(200, R"({"access_token":"at","token_type":"Bearer"})");
  ASSERT_TRUE(no_id.ok());
  // An answer without an ID token still parses, so the caller has to check for one before
  // verifying it.
  EXPECT_FALSE(no_id->id_token.has_value());

  auto grant = parse_token_response(400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})");
  ASSERT_FALSE(grant.ok());
  // The provider's error code must survive into the message, so that a refused grant can be told
  // from other failures.
  EXPECT_NE(grant.error().find("invalid_grant"), std::string::npos);
  EXPECT_FALSE(parse_token_response(200, "not json").ok());
  // Status 200 isn't enough: without an access_token the answer is refused.
  EXPECT_FALSE(parse_token_response(200, R"({"token_type":"Bearer"})").ok());
  EXPECT_FALSE(parse_token_response(302, "").ok());
  // The slash in the code shows that values are escaped. The verifier is sent as it is, for the
  // server to hash and compare with the earlier challenge.
  EXPECT_EQ(token_request_body("c/1", "v", "tessaro-desktop", "http://127.0.0.1:1/cb"),
            "grant_type=authorization_code&code=c%2F1&code_verifier=v&client_id=tessaro-desktop"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb");
}
