// Runs one download, `download_once <url> <dest>`, and exits 0 on "ok" (the error text on stderr and 1
// otherwise): a process of its own that a test can watch with strace. With more destinations, downloads the
// address to each in turn, in one run, and stops at the first failure.
#include <chrono>
#include <cstdio>

#include "error/result.hpp"
#include "net/http_client.hpp"
#include "transfer/download.hpp"
#include "transfer/registry.hpp"

using namespace std::chrono_literals;
namespace rt = tessaro::rt;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: download_once <url> <dest> [<dest>...]\n");
    return 2;
  }
  auto client = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();
  for (int dest = 2; dest < argc; ++dest) {
    auto result = rt::block_on([&]() -> rt::Task<tessaro::Status> {
      tessaro::transfer::CancelSignal never;
      co_return co_await tessaro::transfer::download_to_file(*client, argv[1], argv[dest], never.subscribe(),
                                                             tessaro::transfer::ignore_progress);
    }());
    if (!result.ok()) {
      std::fprintf(stderr, "%s\n", tessaro::error_text(result.error()).c_str());
      return 1;
    }
  }
  return 0;
}
