/*
 * Finds the loopback https sources in the content security policy and probes them from a
 * background thread with a TLS handshake against the development CA. A certificate that verifies
 * travels as PEM text to the main thread, which registers it with the WebKit context for that
 * host. The thread remembers the last PEM per host and port, so an unchanged certificate is not
 * handed over again. A source that is down or fails to verify is simply tried again on the next
 * pass.
 */
#include "framework/dev_trust.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "framework/app_core.hpp"
#include "framework/main_thread.hpp"
#include "log/log.hpp"
#include "net/trust.hpp"

namespace tessaro::framework {
namespace {

// Splits on spaces and tabs. Runs of blanks give no empty words, because a word is added only when
// it has at least one character.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    auto start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Returns a connected socket that the caller must close, or -1. The addresses are tried in the
// order getaddrinfo gives them, as localhost may stand for both an IPv6 and an IPv4 address.
int connect_loopback(const HttpsSource& source) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The brackets belong to URL syntax; getaddrinfo takes the bare IPv6 address.
  std::string host = source.host == "[::1]" ? "::1" : source.host;
  if (::getaddrinfo(host.c_str(), std::to_string(source.port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Two seconds for each blocking receive or send, so a server that accepts the connection but
    // stays silent cannot hold up the probing of the other sources for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Without this, a failure on the last address would return the number of a closed descriptor.
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

std::vector<HttpsSource> loopback_https_sources(std::string_view policy) {
  std::vector<HttpsSource> out;
  std::size_t start = 0;
  // The last directive needs no closing semicolon: end becomes the policy's size, start moves one
  // past it and the loop stops.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = words(policy.substr(start, end - start));
    start = end + 1;
    if (tokens.empty() || tokens[0] != "connect-src") continue;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      std::string_view t = tokens[i];
      if (!t.starts_with("https://")) continue;
      t.remove_prefix(8);
      // Only a single closing slash is dropped. With a longer path the token fails the host or
      // port test below, as in "localhost:8443/api", where the port text is "8443/api".
      if (!t.empty() && t.back() == '/') t.remove_suffix(1);
      std::string_view host = t, port_text;
      if (t.starts_with("[")) {
        auto close = t.find(']');
        if (close == std::string_view::npos) continue;
        host = t.substr(0, close + 1);
        if (close + 1 < t.size()) {
          if (t[close + 1] != ':') continue;
          port_text = t.substr(close + 2);
        }
      } else if (auto colon = t.find(':'); colon != std::string_view::npos) {
        host = t.substr(0, colon);
        port_text = t.substr(colon + 1);
      }
      // The comparison is exact, so wildcards and other spellings of the host are skipped.
      if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") continue;
      HttpsSource source{std::string(host), 443};
      if (!port_text.empty()) {
        unsigned port = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The number must use up the whole port text: "8443" gives 8443, while "84a", "*", "0" and
        // "65536" drop the source. No port text keeps 443.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) continue;
        source.port = static_cast<std::uint16_t>(port);
      }
      if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(std::move(source));
    }
  }
  return out;
}

// Gives nothing on any failure, whether the server is down, the handshake fails or the chain or
// name does not match.
std::optional<std::string> verified_certificate(const HttpsSource& source, std::string_view ca_pem) {
  if (ca_pem.empty()) return std::nullopt;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return std::nullopt;
  // Only the development CA: a certificate of any other issuer is not accepted here.
  X509_STORE* store = X509_STORE_new();
  if (net::add_pem_certificates(store, ca_pem) == 0) {
    X509_STORE_free(store);
    return std::nullopt;
  }
  // The context owns the store from here on, so only the early return above frees it by hand.
  SSL_CTX_set_cert_store(ctx.get(), store);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = connect_loopback(source);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  std::string host = source.host == "[::1]" ? "::1" : source.host;
  bool ok = ssl && SSL_set_fd(ssl.get(), fd) == 1;
  // A name is sent as SNI and matched against the certificate's names. An address goes the other
  // way, because SNI carries no IP addresses and they are matched against the certificate's IP
  // entries.
  if (ok && host == "localhost") {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  } else if (ok) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  }
  ok = ok && SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  std::optional<std::string> pem;
  if (ok) {
    if (X509* leaf = SSL_get1_peer_certificate(ssl.get())) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
      if (bio && PEM_write_bio_X509(bio.get(), leaf) == 1) {
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text is copied before bio goes out of
        // scope.
        long size = BIO_get_mem_data(bio.get(), &data);
        pem = std::string(data, static_cast<std::size_t>(size));
      }
      X509_free(leaf);
    }
    SSL_shutdown(ssl.get());
  }
  // OpenSSL's error queue belongs to the thread, which goes on to the next probe; what a failed
  // handshake left there is dropped.
  ERR_clear_error();
  ::close(fd);
  return pem;
}

namespace detail {

void start_development_trust(AppCore& app) {
  auto ca = net::development_ca_pem();
  if (ca.empty()) return;
  auto sources = loopback_https_sources(app.context.config.security.csp);
  if (sources.empty()) return;
  std::thread([&app, ca = std::string(ca), sources] {
    pthread_setname_np(pthread_self(), "dev-trust");
    std::map<std::string, std::string> accepted;  // "host:port" -> PEM last handed to the web view
    for (;;) {
      for (const auto& source : sources) {
        auto pem = verified_certificate(source, ca);
        auto key = source.host + ":" + std::to_string(source.port);
        // On the first pass accepted[key] creates an empty string, which no PEM equals, so the
        // first verified certificate gets through.
        if (!pem || accepted[key] == *pem) continue;
        accepted[key] = *pem;
        log::info(log::target::framework, "development CA: the web view accepts the certificate of", {{"source", key}});
        // The web context belongs to the main thread. pem and host are captured by value because
        // the loop moves on before the task runs.
        main_thread::post([&app, pem = *pem, host = source.host == "[::1]" ? std::string("::1") : source.host] {
          GError* error = nullptr;
          GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
          if (!certificate) {
            g_clear_error(&error);
            return;
          }
          webkit_web_context_allow_tls_certificate_for_host(app.web_context, certificate, host.c_str());
          g_object_unref(certificate);
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }).detach();
}

}  // namespace detail
}  // namespace tessaro::framework
