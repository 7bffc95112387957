#include "standin_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tessaro::test {
namespace fs = std::filesystem;

std::optional<StandinProcess> StandinProcess::start(std::string& why) {
  const fs::path source = TESSARO_SOURCE_DIR;
  const fs::path script = source / "standin" / "bin" / "standin.js";
  if (!fs::exists(source / "standin" / "node_modules")) {
    why = "the stand-in's packages are not installed (scripts/setup runs npm ci in standin/)";
    return std::nullopt;
  }
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char folder_template[] = "/tmp/tessaro-netprobe-XXXXXX";
  if (!mkdtemp(folder_template)) {
    why = "no temporary folder";
    return std::nullopt;
  }
  const fs::path folder = folder_template;
  const fs::path addresses_file = folder / "addresses.json";

  pid_t pid = fork();
  if (pid == 0) {
    // Quiet child: its log is of no use to these tests.
    freopen("/dev/null", "w", stdout);
    // Port 0 lets the system choose a free port, which is why the real addresses must be read back
    // from the file. The second "node" is the child's argv[0].
    execlp("node", "node", script.c_str(), "--port", "0", "--addresses", addresses_file.c_str(), nullptr);
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers inherited from
    // the test process; the parent then sees an early exit.
    _exit(127);
  }
  if (pid < 0) {
    why = "fork failed";
    fs::remove_all(folder);
    return std::nullopt;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG this gives 0 while the child runs. A return of pid means it has ended and been
    // reaped, so no kill is needed.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      why = "the stand-in exited at start";
      fs::remove_all(folder);
      return std::nullopt;
    }
    std::ifstream in(addresses_file);
    if (in) {
      // The file may be only half written. Without exceptions a parse error gives a value that is
      // not an object, and the loop tries again.
      auto addresses = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
      if (addresses.is_object() && addresses.contains("probeUrl")) return StandinProcess(pid, folder, addresses);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  // Waiting reaps the child and makes sure it no longer writes into the folder about to be
  // removed.
  waitpid(pid, nullptr, 0);
  fs::remove_all(folder);
  why = "the stand-in did not write its addresses within 30 s";
  return std::nullopt;
}

StandinProcess::StandinProcess(pid_t pid, fs::path folder, nlohmann::json addresses)
    : pid_(pid), folder_(std::move(folder)), addresses_(std::move(addresses)) {}

StandinProcess::StandinProcess(StandinProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), folder_(std::move(other.folder_)), addresses_(std::move(other.addresses_)) {
  // A moved-from path has no guaranteed content, so it is cleared; with pid_ at -1 the old
  // object's destructor then does nothing.
  other.folder_.clear();
}

StandinProcess::~StandinProcess() {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!folder_.empty()) fs::remove_all(folder_);
}

}  // namespace tessaro::test
