// A plain static file server's answers for transfer tests, on the shared loopback peer, with the faults
// the cases need.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "loopback_peer.hpp"

namespace tessaro::test {

// Serves `content` like a plain static file server: 200, or 206 with Content-Range for "bytes=N-" and
// "bytes=N-M", 416 past the end, the whole object (200) when If-Range names another ETag. Faults for the
// cases: ignore Range, shift the range, end it early, leave out its label, cut the body, add bytes after it.
struct StaticFile {
  std::string content;
  std::string etag = "\"v1\"";  // sent with every answer; empty: none
  bool honor_if_range = true;   // false: a range is served whatever If-Range names
  bool ignore_range = false;
  std::uint64_t range_shift = 0;              // answers from start + shift, honestly labelled
  std::optional<std::uint64_t> range_length;  // a 206 ends after this many bytes, honestly labelled
  bool omit_content_range = false;            // a 206 without Content-Range
  std::optional<std::uint64_t> cut_after;     // close the connection cleanly after this many body bytes
  bool declare_length = true;                 // false: no Content-Length, the body ends with the connection
  bool chunked = false;                       // chunked framing instead of Content-Length
  std::string trailing_bytes;                 // sent after the body, past what the answer announced
  std::chrono::milliseconds chunk_delay{0};   // pause between 64 KiB pieces
  std::size_t chunk_size = 64 * 1024;
};
// Answers with "Connection: close" and ends the connection when the handler returns.
void serve_static(test_support::Exchange& exchange, const StaticFile& file);

// A server certificate for loopback from the development CA, which development builds trust (so the
// program's own clients talk TLS to a LoopbackPeer); none in other builds.
std::optional<test_support::ServerCertificate> trusted_loopback_certificate();

}  // namespace tessaro::test
