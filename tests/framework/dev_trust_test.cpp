#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/dev_trust.hpp"
#include "loopback_peer.hpp"
#include "scratch_files.hpp"

using namespace tessaro::framework;
using namespace tessaro::test_support;
namespace fs = std::filesystem;

TEST(DevTrustTest, LoopbackHttpsSourcesOfConnectSrc) {
  std::string policy =
      "default-src 'self'; img-src https://localhost:1; connect-src 'self' ipc: https://* wss://* "
      "https://localhost:47443 wss://localhost:47443 https://127.0.0.1 https://[::1]:8443/ https://example.com:443 "
      "http://localhost:3201 https://localhost:0 https://localhost:99999 https://localhost:47443";
  EXPECT_EQ(loopback_https_sources(policy),
            (std::vector<HttpsSource>{{"localhost", 47443}, {"127.0.0.1", 443}, {"[::1]", 8443}}));
  EXPECT_TRUE(loopback_https_sources("default-src 'self'").empty());
}

namespace {

class DevTrustTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program: a peer that hangs up mid-handshake must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::temp_directory_path() / ("tessaro-devtrust-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto run = [&](const std::string& cmd) {
      ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=dev-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    for (std::string name : {"localhost", "example.test"}) {
      run("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name);
      std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=DNS:" << name << "\n";
      run("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile " + name +
          ".ext -out " + name + ".crt");
    }
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.crt -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost");
    ca_ = read_file(dir_ / "ca.crt");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A loopback TLS peer that completes handshakes with the certificate `name`.crt and its key, then hangs up.
  LoopbackPeer handshaker(const std::string& name) {
    ServerCertificate certificate{read_file(dir_ / (name + ".crt")), read_file(dir_ / (name + ".key"))};
    return LoopbackPeer([](Exchange&) {}, {.tls = certificate, .start = PeerOptions::Start::on_connect});
  }
  fs::path dir_;
  std::string ca_;
};

}  // namespace

TEST_F(DevTrustTlsTest, AcceptsOnlyACertificateOfTheCaForTheHost) {
  {
    auto server = handshaker("localhost");
    auto pem = verified_certificate({"localhost", server.port()}, ca_);
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(*pem, read_file(dir_ / "localhost.crt"));
    EXPECT_FALSE(verified_certificate({"localhost", server.port()}, "").has_value());  // release builds: no CA
  }
  {
    auto server = handshaker("self");
    EXPECT_FALSE(verified_certificate({"localhost", server.port()}, ca_).has_value());  // another issuer
  }
  {
    auto server = handshaker("example.test");
    EXPECT_FALSE(verified_certificate({"localhost", server.port()}, ca_).has_value());  // another host name
  }
  EXPECT_FALSE(verified_certificate({"127.0.0.1", closed_port()}, ca_).has_value());
}
