/*
 * Runs a Node service as a child process for the life of one object and talks to it over HTTP. The
 * constructor makes a private folder, passes the path of an address file in it to the child and
 * polls until that file parses; the request methods then take the base addresses and the hook key
 * from addresses_. Each request goes through call, which blocks for the answer and turns failures
 * into exceptions. The destructor ends the child before it removes the folder.
 */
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
  // A writable array, because mkdtemp replaces the six X characters in place.
  char pattern[] = "/tmp/tessaro-standin-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  auto addresses = dir_ / "addresses.json";
  auto log = dir_ / "standin.log";
  std::vector<std::string> args = {
      "node", (kStandin / "bin/standin.js").string(), "--port", "0", "--addresses", addresses.string()};
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the open above, so stderr joins stdout in the log and a start-up error can be
  // quoted by log_text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start node for the stand-in");
  auto log_text = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       addresses_.is_null() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(addresses);
    // The file may be absent or half written at this moment. Parsing without exceptions gives a
    // discarded value then, and the loop simply tries again 50 ms later.
    auto parsed = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (!parsed.is_discarded() && parsed.contains("apiBase")) {
      addresses_ = std::move(parsed);
      break;
    }
    int status = 0;
    // A child that has already exited is noticed here at once, with its log, instead of after the
    // full 30 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      throw std::runtime_error("the stand-in exited at start:\n" + log_text());
    }
  }
  if (addresses_.is_null()) throw std::runtime_error("the stand-in did not start:\n" + log_text());
  client_ = net::HttpClient::create({.connect_timeout = 15s}).release_value();
}

StandinProcess::~StandinProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure it no longer writes into the folder removed below.
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

namespace {

// Sends a request and answers its JSON body (null when empty); throws on a failure or a status outside 2xx.
nlohmann::json call(net::HttpClient& client, net::Request request) {
  // Built first, because the request is moved away in the next statement and the error texts still
  // need it.
  const auto what = request.method + " " + request.url;
  auto response = rt::block_on(client.send(std::move(request)));
  if (!response.ok()) throw std::runtime_error(what + ": " + response.error().display());
  if (response->head.status < 200 || response->head.status > 299)
    throw std::runtime_error(what + " answered " + std::to_string(response->head.status) + ": " + response->body);
  if (response->body.empty()) return nullptr;
  return nlohmann::json::parse(response->body);
}

}  // namespace

nlohmann::json StandinProcess::hook(const std::string& method, const std::string& path, const nlohmann::json& body,
                                    const std::optional<std::string>& raw_body) const {
  net::Request request{.method = method, .url = origin() + "/__standin__/" + path};
  request.headers.set("x-standin-key", addresses_.at("hooksKey").get<std::string>());
  // A given raw body wins over the JSON one, even when it is an empty string. With neither, no
  // Content-Type is set.
  if (raw_body) {
    request.headers.set("Content-Type", "application/octet-stream");
    request.body = *raw_body;
  } else if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
  }
  return call(*client_, std::move(request));
}

nlohmann::json StandinProcess::api(const std::string& method, const std::string& path, const std::string& token,
                                   const nlohmann::json& body) const {
  net::Request request{.method = method, .url = api_base() + path};
  request.headers.set("Authorization", "Bearer " + token);
  if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
  }
  return call(*client_, std::move(request));
}

std::string StandinProcess::sign_in(const std::string& user) const {
  return hook("POST", "sessions", {{"user", user}}).at("accessToken");
}

}  // namespace tessaro::test_support
