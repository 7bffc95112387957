/*
 * Runs a Node service as a child process and wraps its HTTP endpoints as blocking JSON calls. The
 * constructor spawns the child, polls for the addresses file it writes, and creates the HTTP
 * client once those addresses are parsed. Hook and API requests take their base addresses from
 * that JSON and go through call(), which turns transport errors and statuses outside 200-299 into
 * exceptions. Signing in is itself a hook call, and its token is what api() expects. The
 * destructor ends and reaps the child.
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

#include "test_support.hpp"

extern char** environ;

namespace tessaro::test {

using namespace std::chrono_literals;

StandinProcess::StandinProcess(const std::filesystem::path& work_dir) {
  const auto addresses_file = work_dir / "standin-addresses.json";
  const auto log_file = work_dir / "standin.log";
  const std::string script = std::string(TESSARO_SOURCE_DIR) + "/standin/bin/standin.js";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: stdout must be the log before stderr is duplicated from it. Sharing one
  // open file also shares its offset, so neither stream overwrites the other.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Port 0 lets the system pick a free port, so the real addresses are known only from the file.
  std::string port = "0";
  std::string addresses_arg = addresses_file.string();
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>("--port"),
                  port.data(), const_cast<char*>("--addresses"), addresses_arg.data(), nullptr};
  // posix_spawnp searches PATH and returns the error number itself.
  int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start node for the stand-in");

  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reopened in each round, so parsing starts at the beginning after a missing or half-written
    // file.
    std::ifstream in(addresses_file);
    if (in) {
      try {
        addresses_ = nlohmann::json::parse(in);
        break;
      } catch (const nlohmann::json::exception&) {
        // Still being written.
      }
    }
    int status = 0;
    // WNOHANG keeps the poll from blocking. A match means the child has been reaped, so its pid
    // must not be used again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the stand-in exited at start:\n" + read_file(log_file));
    }
    std::this_thread::sleep_for(50ms);
  }
  if (addresses_.is_null()) throw std::runtime_error("the stand-in did not start:\n" + read_file(log_file));

  // Development builds trust the stand-in's CA in the program's own clients.
  client_ = net::HttpClient::create({.connect_timeout = 15s}).release_value();
}

StandinProcess::~StandinProcess() {
  // kill() with 0 or -1 would signal a whole group or every permitted process.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

nlohmann::json StandinProcess::call(net::Request request) {
  // Copied first, because the request is moved away before the error messages need them.
  auto method = request.method;
  auto url = request.url;
  auto response = rt::block_on(client_->send(std::move(request)));
  if (!response.ok()) throw std::runtime_error(method + " " + url + ": " + response.error().display());
  const auto& answer = response.value();
  if (answer.head.status < 200 || answer.head.status > 299)
    throw std::runtime_error(method + " " + url + ": status " + std::to_string(answer.head.status) + " " + answer.body);
  // An empty body is not valid JSON and would make parse() throw.
  if (answer.body.empty()) return nullptr;
  return nlohmann::json::parse(answer.body);
}

nlohmann::json StandinProcess::hook(const std::string& method, const std::string& path, const nlohmann::json& body) {
  net::Request request;
  request.method = method;
  request.url = addresses_.at("hooksBase").get<std::string>() + path;
  request.headers.set("x-standin-key", addresses_.at("hooksKey").get<std::string>());
  if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
  }
  return call(std::move(request));
}

nlohmann::json StandinProcess::api(const std::string& method, const std::string& path, const std::string& token,
                                   const nlohmann::json& body) {
  net::Request request;
  request.method = method;
  request.url = api_base() + path;
  request.headers.set("Authorization", "Bearer " + token);
  if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
  }
  return call(std::move(request));
}

std::string StandinProcess::sign_in(const std::string& user) {
  return hook("POST", "/sessions", {{"user", user}}).at("accessToken");
}

}  // namespace tessaro::test
