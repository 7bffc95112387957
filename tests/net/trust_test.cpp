/*
 * Checks that the built-in roots are the system bundle followed by an optional development CA, and
 * that these anchors load into an OpenSSL store, by comparing counts of PEM certificates.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "net/trust.hpp"

namespace net = tessaro::net;

namespace {

std::size_t count_certificates(std::string_view pem) {
  std::size_t n = 0;
  // `at` is the start of the last match, so the search resumes one character later to avoid
  // finding it again.
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++n;
  return n;
}

TEST(TrustTest, BuiltInRootsAreTheEmbeddedBundlePlusTheDevelopmentCa) {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream bundle;
  bundle << in.rdbuf();
  auto roots = net::built_in_roots_pem();
  auto dev = net::development_ca_pem();
  EXPECT_GT(count_certificates(bundle.str()), 100u);
  EXPECT_EQ(count_certificates(roots), count_certificates(bundle.str()) + count_certificates(dev));
  // Compares only the first 200 characters; the count above covers the rest of the bundle.
  EXPECT_TRUE(roots.starts_with(bundle.str().substr(0, 200)));
  if (!dev.empty()) {
    EXPECT_EQ(count_certificates(dev), 1u);
    EXPECT_TRUE(roots.ends_with(dev));
  }
#ifndef TESSARO_TEST_DEV_CA
  EXPECT_TRUE(dev.empty()) << "a release build trusts no development CA";
#endif
}

TEST(TrustTest, LoadsTheAnchorsIntoAnOpenSslStore) {
  for (auto trust : {net::Trust::BuiltInRoots, net::Trust::SystemStore}) {
    X509_STORE* store = X509_STORE_new();
    EXPECT_TRUE(net::load_trust(store, trust));
    X509_STORE_free(store);
  }
  X509_STORE* store = X509_STORE_new();
  EXPECT_EQ(net::add_pem_certificates(store, net::built_in_roots_pem()), count_certificates(net::built_in_roots_pem()));
  // Text without a PEM block must add nothing and be reported as 0.
  EXPECT_EQ(net::add_pem_certificates(store, "not a certificate"), 0u);
  X509_STORE_free(store);
}

}  // namespace
