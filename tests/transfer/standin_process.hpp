// The stand-in service started by a test: `node standin/bin/standin.js --port 0 --addresses FILE` on
// loopback, stopped (SIGTERM) when the object goes. JSON helpers for its API and hooks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace tessaro::test {

class StandinProcess {
 public:
  // Starts the stand-in and waits (up to 30 s) for its addresses file. Throws when it does not come up.
  explicit StandinProcess(const std::filesystem::path& work_dir);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const nlohmann::json& addresses() const { return addresses_; }
  std::string api_base() const { return addresses_.at("apiBase"); }
  std::string origin() const { return addresses_.at("origin"); }

  // A hook call: method, path under hooksBase, optional JSON body; answers the JSON body (null when empty).
  nlohmann::json hook(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  // An API call with a bearer token; throws on a status outside 200-299.
  nlohmann::json api(const std::string& method, const std::string& path, const std::string& token,
                     const nlohmann::json& body = nullptr);
  // A signed-in access token for a seeded user.
  std::string sign_in(const std::string& user = "test");

  net::HttpClient& client() { return *client_; }
  std::shared_ptr<net::HttpClient> shared_client() { return client_; }

 private:
  nlohmann::json call(net::Request request);

  pid_t pid_ = -1;
  nlohmann::json addresses_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace tessaro::test
