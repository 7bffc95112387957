#include "standin_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace tessaro::test_support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const fs::path kStandin = fs::path(TESSARO_SOURCE_DIR) / "standin";
}

bool StandinProcess::available(std::string* why) {
  if (fs::exists(kStandin / "bin/standin.js") && fs::exists(kStandin / "node_modules")) return true;
  if (why) *why = "the stand-in service is not installed (scripts/setup runs npm ci in standin/)";
  return false;
}

StandinProcess::StandinProcess() {
  char pattern[] = "/tmp/tessaro-standin-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  auto addresses = dir_ / "addresses.json";
  auto log = dir_ / "standin.log";
  std::vector<std::string> args = {"node", (kStandin / "bin/standin.js").string(), "--port", "0", "--addresses",
                                   addresses.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start node");
  for (int i = 0; i < 300 && addresses_.is_null(); ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(addresses);
    if (!in) continue;
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    if (!parsed.is_discarded() && parsed.contains("apiBase")) addresses_ = std::move(parsed);
  }
  if (addresses_.is_null()) throw std::runtime_error("the stand-in did not start; see " + log.string());
}

StandinProcess::~StandinProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

nlohmann::json StandinProcess::hook(const std::string& method, const std::string& path, const nlohmann::json& body,
                                    const std::optional<std::string>& raw_body) const {
  static auto client = net::HttpClient::create({.connect_timeout = 5000ms}).release_value();
  net::Request request{.method = method, .url = origin() + "/__standin__/" + path};
  request.headers.set("x-standin-key", addresses_.at("hooksKey").get<std::string>());
  if (raw_body) {
    request.headers.set("Content-Type", "application/octet-stream");
    request.body = *raw_body;
  } else if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
  }
  auto response = rt::block_on(client->send(std::move(request)));
  if (!response.ok()) throw std::runtime_error("stand-in hook " + path + ": " + response.error().display());
  if (response->head.status >= 300)
    throw std::runtime_error("stand-in hook " + path + " answered " + std::to_string(response->head.status) + ": " +
                             response->body);
  if (response->body.empty()) return nullptr;
  return nlohmann::json::parse(response->body);
}

}  // namespace tessaro::test_support
