// Benchmark driver for the transfer commands, run by bench/transfer.sh next to a standard tool doing the
// same work. Each subcommand runs one command body the way the dispatcher would and prints the wall time;
// the script measures CPU time and peak memory around the whole process.
//
//   transfer_bench put FILE URL PART_BYTES CONCURRENCY   part PUTs of FILE to URL?partNumber=N, or with URL
//                                                        given as @LIST to line N of the file LIST (presigned)
//   transfer_bench download URL DEST                     download_file to DEST (resumes DEST.part)
//   transfer_bench hash FILE                             hash_file, prints the digest
//   transfer_bench_scan scan DIR                         scan_upload_paths through the program's dispatcher (the
//                                                        arguments taken, the scan, the answer's JSON text as the
//                                                        page receives it), the answer written to /dev/null
// The scan goes through the dispatcher and so needs GTK and WebKit's libraries; loading them costs the process
// about 40 MiB and a few hundred milliseconds at start, so only transfer_bench_scan (this file built with
// TRANSFER_BENCH_SCAN) has it, and the transfer measurements keep the start-up of the program's own code.
// Knobs for looking closer: BENCH_REPEAT=N (scan: N answers in process first, median and fastest to stderr),
// BENCH_SCAN_ONLY=1 (the walk alone, nothing kept), BENCH_JSON_DOCUMENT=1 (the walk collected into the scan's
// entries, then answered through the JSON document and the framework's serialiser).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#ifdef TRANSFER_BENCH_SCAN
#include "app/dispatch.hpp"
#include "framework/app_core.hpp"
#include "framework/ipc.hpp"
#endif
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "transfer/path_scan.hpp"
#include "transfer/registry.hpp"

namespace rt = tessaro::rt;
using namespace tessaro::commands;
using tessaro::operator&&;

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
#ifdef TRANSFER_BENCH_SCAN
  std::cerr
      << "usage: transfer_bench_scan put FILE URL PART_BYTES CONCURRENCY | download URL DEST | hash FILE | scan DIR\n";
#else
  std::cerr << "usage: transfer_bench put FILE URL PART_BYTES CONCURRENCY | download URL DEST | hash FILE\n";
#endif
  return 2;
}

void make_state(tessaro::AppState& state, bool with_client) {
  state.transfers = std::make_shared<tessaro::transfer::TransferRegistry>();
  if (!with_client) return;  // hashing and scans need no client: keep its start-up out of their times
  // As the setup hook builds the shared client: 15 s connect, pooled connections, dead-peer detection, no
  // overall limit.
  auto client = tessaro::net::HttpClient::create(
      {.connect_timeout = std::chrono::seconds(15), .max_idle_per_host = 16, .detect_dead_peers = true});
  if (!client.ok()) {
    std::cerr << "client: " << client.error().display() << "\n";
    std::exit(1);
  }
  state.http_client = client.release_value();
}

// "@LIST": one address per part, line N for part N (an upload session's presigned addresses); otherwise one
// address that takes the part number and the worker's slot as query parameters (the bench server's form).
std::vector<std::string> part_addresses(const std::string& url, std::uint64_t parts) {
  std::vector<std::string> addresses;
  if (url.starts_with("@")) {
    std::ifstream list(url.substr(1));
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) addresses.push_back(line);
    if (addresses.size() != parts) {
      std::cerr << url.substr(1) << ": " << addresses.size() << " addresses for " << parts << " parts\n";
      std::exit(2);
    }
    return addresses;
  }
  for (std::uint64_t n = 1; n <= parts; ++n) addresses.push_back(url + "?partNumber=" + std::to_string(n));
  return addresses;
}

// CONCURRENCY workers take the next part until none is left, as the upload engine keeps N parts in flight.
int put(tessaro::AppState& state, const std::string& file, const std::string& url, std::uint64_t part_bytes,
        std::size_t concurrency) {
  const std::uint64_t size = std::filesystem::file_size(file);
  const std::uint64_t parts = (size + part_bytes - 1) / part_bytes;
  const auto addresses = part_addresses(url, parts);
  const bool listed = url.starts_with("@");
  std::uint64_t next = 0;
  int failures = 0;
  auto worker = [&](std::size_t slot) -> rt::Task<void> {
    while (next < parts) {
      const std::uint64_t n = next++;
      auto address = listed ? addresses[n] : addresses[n] + "&slot=" + std::to_string(slot);
      PutPartArgs args{file,    std::move(address),     n * part_bytes, std::min(size, (n + 1) * part_bytes),
                       "bench", "a" + std::to_string(n)};
      auto etag = co_await put_part(state, std::move(args));
      if (!etag.ok()) {
        std::cerr << "part " << n + 1 << ": " << tessaro::error_text(etag.error()) << "\n";
        ++failures;
      }
    }
  };
  auto all = [&](std::size_t from, std::size_t to, auto& self) -> rt::Task<void> {
    if (to - from == 1) co_return co_await worker(from);
    auto mid = from + (to - from) / 2;
    co_await (self(from, mid, self) && self(mid, to, self));
  };
  auto started = Clock::now();
  rt::block_on(all(0, concurrency, all));
  std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - started).count());
  return failures == 0 ? 0 : 1;
}

int download(tessaro::AppState& state, const std::string& url, const std::string& dest) {
  std::size_t events = 0;
  auto started = Clock::now();
  auto result = rt::block_on(download_file(state, {url, dest, "bench"}, [&](const auto&) { ++events; }));
  if (!result.ok()) {
    std::cerr << "download: " << tessaro::error_text(result.error()) << "\n";
    return 1;
  }
  std::printf("%.3f %zu\n", std::chrono::duration<double>(Clock::now() - started).count(), events);
  return 0;
}

int hash(tessaro::AppState& state, const std::string& file) {
  auto started = Clock::now();
  auto digest = rt::block_on(hash_file(state, {file, "bench"}));
  if (!digest.ok()) {
    std::cerr << "hash: " << tessaro::error_text(digest.error()) << "\n";
    return 1;
  }
  std::printf("%s %.3f\n", digest.value().c_str(), std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

#ifdef TRANSFER_BENCH_SCAN
// One scan_upload_paths call as the page makes it: through the dispatcher, answered with the JSON text that
// goes back to the page.
std::string dispatch_scan(const tessaro::framework::AppHandle& app, const std::string& dir) {
  namespace fw = tessaro::framework;
  std::promise<fw::Answer> answered;
  fw::InvokeRequest request;
  request.command = "scan_upload_paths";
  request.body = nlohmann::json{{"paths", {dir}}};
  auto responder = fw::Responder::with_sink([&](fw::Answer a) { answered.set_value(std::move(a)); }, request.command);
  tessaro::app::invoke_handler(app, request, responder);
  auto answer = answered.get_future().get();
  if (answer.kind != fw::Answer::Kind::Json) {
    std::cerr << "scan: " << answer.json_text << "\n";
    std::exit(1);
  }
  return std::move(answer.json_text);
}

// The walk with nothing kept: what the scan costs before any answer is written.
struct WalkOnly final : tessaro::transfer::ScanVisitor {
  void folder(const std::vector<std::string>&) override {}
  void file(const std::string&, const std::vector<std::string>&, std::string_view, std::uint64_t) override {}
};

template <class R>
void exit_on_failure(const R& result) {
  if (result.ok()) return;
  std::cerr << "scan: " << tessaro::error_text(result.error()) << "\n";
  std::exit(1);
}

int scan(const std::shared_ptr<tessaro::AppState>& state, const std::string& dir) {
  auto core = std::make_shared<tessaro::framework::detail::AppCore>();
  auto app = core->handle();
  app.manage(state);
  // The answer's text by the chosen path: the dispatcher (what the page gets), the walk alone with nothing
  // kept (BENCH_SCAN_ONLY, no answer), or the walk collected into the scan's entries and answered through the
  // JSON document (BENCH_JSON_DOCUMENT), as the command answered before it wrote its text during the walk.
  auto answer = [&]() -> std::string {
    if (!std::getenv("BENCH_SCAN_ONLY") && !std::getenv("BENCH_JSON_DOCUMENT")) return dispatch_scan(app, dir);
    if (std::getenv("BENCH_SCAN_ONLY")) {
      WalkOnly walk;
      exit_on_failure(tessaro::transfer::walk_paths({dir}, walk));
      return {};
    }
    auto result = tessaro::transfer::scan_paths({dir});
    exit_on_failure(result);
    return tessaro::framework::to_json_text(to_json(result.value()));
  };
  // BENCH_REPEAT: that many answers first, in process (no process start), timed each; prints the median
  // and the fastest.
  if (const char* repeat = std::getenv("BENCH_REPEAT")) {
    std::vector<double> times;
    for (int i = 0; i < std::atoi(repeat); ++i) {
      auto t0 = Clock::now();
      auto text = answer();
      times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::fprintf(stderr, "in process, of %zu: median %.3f fastest %.3f\n", times.size(), times[times.size() / 2],
                 times.front());
  }
  auto started = Clock::now();
  auto text = answer();
  std::FILE* sink = std::fopen("/dev/null", "w");
  std::fwrite(text.data(), 1, text.size(), sink);
  std::fclose(sink);
  std::printf("%zu %.3f\n", text.size(), std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  auto shared_state = std::make_shared<tessaro::AppState>();
  auto& state = *shared_state;
  make_state(state, args[0] == "put" || args[0] == "download");
  int rc = 0;
  if (args[0] == "put" && args.size() == 5)
    rc = put(state, args[1], args[2], std::stoull(args[3]), std::stoul(args[4]));
  else if (args[0] == "download" && args.size() == 3) rc = download(state, args[1], args[2]);
  else if (args[0] == "hash" && args.size() == 2) rc = hash(state, args[1]);
#ifdef TRANSFER_BENCH_SCAN
  else if (args[0] == "scan" && args.size() == 2) rc = scan(shared_state, args[1]);
#endif
  else rc = usage();
  std::fflush(stdout);
  // NOTE: end without unwinding the pools and the client's network thread, as the program does.
  std::_Exit(rc);
}
