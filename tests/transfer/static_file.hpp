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
// "bytes=N-M", 416 past the end. Faults for the cases: ignore Range, shift the range, cut the body.
struct StaticFile {
  std::string content;
  bool ignore_range = false;
  std::uint64_t range_shift = 0;            // answers from start + shift, honestly labelled
  std::optional<std::uint64_t> cut_after;  // close the connection cleanly after this many body bytes
  bool declare_length = true;              // false: no Content-Length, the body ends with the connection
  std::chrono::milliseconds chunk_delay{0};  // pause between 64 KiB pieces
  std::size_t chunk_size = 64 * 1024;
};
// Answers with "Connection: close" and ends the connection when the handler returns.
void serve_static(test_support::Exchange& exchange, const StaticFile& file);

}  // namespace tessaro::test
