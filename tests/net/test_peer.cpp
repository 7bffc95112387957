/*
 * Runs an HTTP/1.1 server on blocking sockets and threads, and issues the certificates it needs
 * for TLS. The acceptor thread polls the listening socket and starts one worker per connection;
 * the worker handshakes, cuts requests out of a byte buffer, records each one and calls the
 * handler, until the peer goes away or the handler ends the connection. Impl::mutex guards the
 * state these threads share with the test's own thread. Shutdown depends on its order: the stop
 * flag and socket shutdowns come first, then waiting handlers are woken, then the acceptor is
 * joined before the workers.
 */
#include "test_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace tessaro::net::testing {
namespace {

// NOTE: the server's threads write to sockets the client may have closed (OpenSSL has no MSG_NOSIGNAL);
// blocking SIGPIPE on them keeps the test process alive without hiding the client's own handling.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text has to be copied before BIO_free.
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and loads without a
  // prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates. X509_add_ext stores a copy, which is why the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: its own name becomes the issuer name and its
// own key signs it. The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Shared by all calls and atomic, so certificates made in one process get different serial
  // numbers even from several threads.
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Offsets are seconds from now: valid since one hour ago, which tolerates small clock
  // differences, until 604800 seconds (7 days) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is derived from the subject's public key, so X509_set_pubkey must have run before
    // this.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // Copies the issuer's subject key identifier, which the CA branch above adds.
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Creates a fresh key and a leaf for it. The CA certificate and key are only borrowed and stay the
// caller's to free.
std::optional<TlsIdentity> issue(X509* ca, EVP_PKEY* ca_key) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = make_cert(key, "localhost", ca, ca_key, false);
  TlsIdentity id{to_pem(ca), to_pem(leaf), to_pem(key)};
  X509_free(leaf);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace

TlsIdentity TlsIdentity::make_throwaway() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Throwaway test CA", nullptr, nullptr, true);
  // issue returns a value on every path, so it is dereferenced directly. The CA key is freed below
  // and is not part of the identity.
  auto id = *issue(ca, ca_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return id;
}

// Gives nullopt when either PEM text cannot be parsed. The free functions accept null, so one
// cleanup path serves both outcomes.
std::optional<TlsIdentity> TlsIdentity::signed_by(const std::string& ca_cert_pem, const std::string& ca_key_pem) {
  BIO* cb = BIO_new_mem_buf(ca_cert_pem.data(), static_cast<int>(ca_cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size()));
  X509* ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  std::optional<TlsIdentity> id;
  if (ca && key) id = issue(ca, key);
  X509_free(ca);
  EVP_PKEY_free(key);
  return id;
}

// Names compare without regard to ASCII case. With duplicate headers the first one wins; the
// others can be found only in `headers`.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
    if (same) return v;
  }
  return std::nullopt;
}

// Each extra header line must bring its own CRLF: status 200, body "hi" and extra "A: b\r\n" give
// "HTTP/1.1 200 X\r\nContent-Length: 2\r\nA: b\r\n\r\nhi".
std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

struct TestServer::Impl {
  Handler handler;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Finished threads stay in this list until the destructor joins them.
  std::vector<std::thread> workers;
  // Lets the destructor shut down sockets on which workers are blocked.
  std::vector<int> open_fds;
  std::vector<ReceivedRequest> requests;
  TestServer* owner = nullptr;

  // Lives on the stack of serve, so a handler must not keep the reference beyond the connection. A
  // null ssl_ selects plain socket calls.
  class Conn final : public Connection {
   public:
    Conn(Impl& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    bool write(std::string_view bytes) override {
      // A send may take only part of the bytes, so the rest is retried until nothing is left.
      // Empty input succeeds without touching the socket.
      while (!bytes.empty()) {
        long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                      : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    void reset() override {
      // Linger with a zero timeout makes close drop unsent data and send RST. The reset therefore
      // goes out when serve closes the socket, not during this call.
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd_, SHUT_RD);
      reset_ = true;
    }
    void close_after() override { close_ = true; }
    bool wait_for_stop(std::chrono::milliseconds limit) override {
      std::unique_lock lock(server_.mutex);
      // The flag is tested under the mutex before waiting, so a stop that came earlier returns
      // true at once and spurious wakeups are ignored.
      return server_.stop_cv.wait_for(lock, limit, [&] { return server_.stopping; });
    }
    // Reads at least one byte more into `buffer`; false at the end of the stream.
    bool fill(std::string& buffer) {
      char chunk[64 * 1024];
      long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    bool reset_ = false;
    bool close_ = false;

   private:
    Impl& server_;
    int fd_;
    SSL* ssl_;
  };

  void serve(int fd, int number) {
    block_sigpipe();
    SSL* ssl = nullptr;
    if (ssl_ctx) {
      ssl = SSL_new(ssl_ctx);
      // The socket BIO made here does not own the descriptor, so SSL_free leaves it open and serve
      // closes it separately.
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    Conn conn(*this, fd, ssl);
    std::string buffer;
    // One pass per request. `buffer` outlives the pass, so bytes of a following request that
    // arrived early are kept for it.
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!conn.fill(buffer)) goto done;
      {
        ReceivedRequest request;
        request.connection = number;
        // A view into `buffer`: everything needed from it must be copied out before the erase
        // below.
        std::string_view head(buffer.data(), end);
        auto line_end = head.find("\r\n");
        std::string_view first = head.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // offset 4: "/a".
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        request.method = std::string(first.substr(0, sp1));
        request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        // A head without header lines contains no CRLF; pos then starts at the end and the loop is
        // skipped.
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          auto next = head.find("\r\n", pos);
          if (next == std::string_view::npos) next = head.size();
          auto line = head.substr(pos, next - pos);
          auto colon = line.find(':');
          if (colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
          }
          // After the last line this lands beyond head.size(), which ends the loop.
          pos = next + 2;
        }
        buffer.erase(0, end + 4);
        if (auto te = request.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
          request.chunked = true;
          for (;;) {
            std::size_t eol;
            while ((eol = buffer.find("\r\n")) == std::string::npos)
              if (!conn.fill(buffer)) goto done;
            std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
            // Waits for the size line, the data and both CRLFs: "5\r\nhello\r\n" has eol = 1 and
            // needs 1 + 2 + 5 + 2 = 10 bytes.
            while (buffer.size() < eol + 2 + size + 2)
              if (!conn.fill(buffer)) goto done;
            request.body.append(buffer, eol + 2, size);
            buffer.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
          }
        } else if (auto cl = request.header("content-length")) {
          std::size_t size = std::stoul(*cl);
          while (buffer.size() < size)
            if (!conn.fill(buffer)) goto done;
          request.body = buffer.substr(0, size);
          buffer.erase(0, size);
        }
        {
          // Recording comes before the handler, so a client that has its answer finds the request
          // in requests(). The lock must end before the handler runs, because wait_for_stop takes
          // the same mutex.
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        handler(request, conn);
        if (conn.reset_ || conn.close_) break;
      }
    }
  done:
    if (ssl) {
      // Sends the TLS close_notify; after reset() the connection has to break without that orderly
      // goodbye.
      if (!conn.reset_) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    {
      std::lock_guard lock(mutex);
      // Removed before close, since the system may give the same number to another socket right
      // afterwards.
      std::erase(open_fds, fd);
    }
    ::close(fd);
  }
};

TestServer::TestServer(Handler handler, std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->owner = this;
  if (tls) {
    tls_ = true;
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to certificate and key, so the local ones are released
    // below.
    SSL_CTX_use_certificate(impl_->ssl_ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ssl_ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one, and getsockname reads it back. The socket
  // already listens when the constructor returns, so clients can connect at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0)
    throw std::runtime_error("test server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] {
    for (;;) {
      // The 50 ms timeout bounds how long a stop goes unnoticed; accept4 is called only after
      // POLLIN because the listening socket is blocking.
      pollfd p{impl_->listen_fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Sends small writes without waiting to merge them, which keeps a handler's separate writes
      // prompt.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int number = ++connections_;
      std::lock_guard lock(impl_->mutex);
      impl_->open_fds.push_back(fd);
      impl_->workers.emplace_back([this, fd, number] { impl_->serve(fd, number); });
    }
  });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Shutdown wakes workers blocked in a read but leaves the descriptor to the worker, which
    // closes it.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stop_cv.notify_all();
  // The acceptor is what appends to `workers`, so once it is joined the list can be walked without
  // the lock. The lock must not be held here: workers need it to finish.
  impl_->acceptor.join();
  for (auto& w : impl_->workers) w.join();
  ::close(impl_->listen_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

std::string TestServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  // Returns a copy taken under the lock, so the caller can read it while workers go on recording.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace tessaro::net::testing
