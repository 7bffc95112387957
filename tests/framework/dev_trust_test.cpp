#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/dev_trust.hpp"

using namespace tessaro::framework;
namespace fs = std::filesystem;

TEST(DevTrustTest, LoopbackHttpsSourcesOfConnectSrc) {
  std::string policy =
      "default-src 'self'; img-src https://localhost:1; connect-src 'self' ipc: https://* wss://* "
      "https://localhost:47443 wss://localhost:47443 https://127.0.0.1 https://[::1]:8443/ https://example.com:443 "
      "http://localhost:3201 https://localhost:0 https://localhost:99999 https://localhost:47443";
  EXPECT_EQ(loopback_https_sources(policy), (std::vector<HttpsSource>{
                                                {"localhost", 47443}, {"127.0.0.1", 443}, {"[::1]", 8443}}));
  EXPECT_TRUE(loopback_https_sources("default-src 'self'").empty());
}

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback TLS server that completes handshakes with the given certificate until stopped.
class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(client);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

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
  fs::path dir_;
  std::string ca_;
};

}  // namespace

TEST_F(DevTrustTlsTest, AcceptsOnlyACertificateOfTheCaForTheHost) {
  {
    TlsServer server(dir_ / "localhost.crt", dir_ / "localhost.key");
    auto pem = verified_certificate({"localhost", server.port()}, ca_);
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(*pem, read_file(dir_ / "localhost.crt"));
    EXPECT_FALSE(verified_certificate({"localhost", server.port()}, "").has_value());  // release builds: no CA
  }
  {
    TlsServer server(dir_ / "self.crt", dir_ / "self.key");
    EXPECT_FALSE(verified_certificate({"localhost", server.port()}, ca_).has_value());  // another issuer
  }
  {
    TlsServer server(dir_ / "example.test.crt", dir_ / "example.test.key");
    EXPECT_FALSE(verified_certificate({"localhost", server.port()}, ca_).has_value());  // another host name
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // a port nobody listens on
  EXPECT_FALSE(verified_certificate({"127.0.0.1", ntohs(addr.sin_port)}, ca_).has_value());
}
