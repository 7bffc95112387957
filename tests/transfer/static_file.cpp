/*
 * Answers an HTTP exchange from a string in memory, writing the head and body by hand so that
 * their framing can be made faulty. Range and If-Range first settle the status and the inclusive
 * byte span; the head is then built from these, and a loop sends the body in pieces, stopping as
 * soon as a write fails. A separate function issues a loopback certificate from the development
 * CA, where the build names one.
 */
#include "static_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/trust.hpp"
#include "test_ca.hpp"

namespace tessaro::test {

void serve_static(test_support::Exchange& exchange, const StaticFile& file) {
  exchange.close_after();  // every answer says "Connection: close"
  const auto& content = file.content;
  const std::uint64_t size = content.size();
  // `end` is inclusive, so empty content needs its own case to avoid wrapping below zero.
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"}};
  if (!file.etag.empty()) headers.emplace_back("ETag", file.etag);
  auto range = exchange.request().header("range");
  auto if_range = exchange.request().header("if-range");
  const bool same_object = !if_range || *if_range == file.etag || !file.honor_if_range;
  if (range && !file.ignore_range && same_object && range->starts_with("bytes=")) {
    // Skips the six characters of "bytes=". For "bytes=100-" nothing follows the dash, so the last
    // byte of the content is the end.
    auto spec = range->substr(6);
    auto dash = spec.find('-');
    std::uint64_t first = std::stoull(spec.substr(0, dash));
    std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
    // Also catches every range on empty content, so size - 1 below cannot wrap.
    if (first >= size) {
      exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
      return;
    }
    // For 100 bytes of content, "bytes=10-19" with a shift of 5 becomes 15-24, and a range_length
    // of 4 then makes it 15-18. The label is built afterwards and so matches what is sent.
    start = std::min(first + file.range_shift, size - 1);
    end = std::min(last + file.range_shift, size - 1);
    if (file.range_length) end = std::min(end, start + *file.range_length - 1);
    status = 206;
    if (!file.omit_content_range)
      headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  }
  const std::uint64_t length = size == 0 ? 0 : end - start + 1;
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (file.chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (file.declare_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!exchange.write(head)) return;
  std::uint64_t sent = 0;
  while (sent < length) {
    std::uint64_t piece = std::min<std::uint64_t>(file.chunk_size, length - sent);
    // The inner min keeps the subtraction from wrapping. With a cut at 100000 and 65536-byte
    // pieces, the pieces are 65536, 34464 and then 0, which ends the answer.
    if (file.cut_after) piece = std::min(piece, *file.cut_after - std::min(*file.cut_after, sent));
    if (piece == 0) {
      return;  // the connection ends cleanly before the declared end
    }
    auto bytes = std::string_view(content).substr(start + sent, piece);
    if (file.chunked && !exchange.write(fmt::format("{:x}\r\n", piece))) return;
    if (!exchange.write(bytes)) return;
    if (file.chunked && !exchange.write("\r\n")) return;
    sent += piece;
    if (file.chunk_delay.count() > 0 && !exchange.pause(file.chunk_delay)) return;
  }
  // The zero-length chunk marks a complete body; a cut returns earlier and leaves it out.
  if (file.chunked && !exchange.write("0\r\n\r\n")) return;
  if (!file.trailing_bytes.empty()) exchange.write(file.trailing_bytes);
}

std::optional<test_support::ServerCertificate> trusted_loopback_certificate() {
#ifdef TESSARO_TEST_DEV_CA
  // Worked out once per process, and an empty result is kept too.
  static const auto certificate = []() -> std::optional<test_support::ServerCertificate> {
    std::filesystem::path ca_path = TESSARO_TEST_DEV_CA;
    std::ifstream cert_in(ca_path), key_in(ca_path.parent_path() / "ca.key");
    if (!cert_in || !key_in) return std::nullopt;
    std::string cert((std::istreambuf_iterator<char>(cert_in)), {});
    std::string key((std::istreambuf_iterator<char>(key_in)), {});
    // Clients trust the embedded CA, so a certificate issued by a different one would fail their
    // TLS check.
    if (net::development_ca_pem() != cert) return std::nullopt;  // the build embedded another CA
    auto ca = test_support::TestCa::from_pem(cert, key);
    if (!ca) return std::nullopt;
    return ca->issue_loopback();
  }();
  return certificate;
#else
  return std::nullopt;
#endif
}

}  // namespace tessaro::test
