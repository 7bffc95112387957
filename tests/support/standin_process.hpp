// The stand-in service as a test peer: started on a free loopback port, its addresses read from the file
// it writes, its test hooks called with its key, and stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace tessaro::test_support {

class StandinProcess {
 public:
  // False (with the reason) when standin/ is not installed; tests then skip.
  static bool available(std::string* why = nullptr);

  // Starts it and waits (up to 30 s) for its addresses; throws std::runtime_error when it does not come up.
  StandinProcess();
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const nlohmann::json& addresses() const { return addresses_; }
  std::string origin() const { return addresses_.at("origin").get<std::string>(); }
  std::string api_base() const { return addresses_.at("apiBase").get<std::string>(); }
  std::filesystem::path ca_file() const { return addresses_.at("caFile").get<std::string>(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Calls a test hook ("/__standin__/" + path) and answers its JSON (null for an empty answer).
  // `raw_body`, when given, is sent as application/octet-stream instead of the JSON body.
  nlohmann::json hook(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                      const std::optional<std::string>& raw_body = std::nullopt) const;
  // A service API call (api_base() + path) with a bearer token; answers its JSON (null for an empty answer)
  // and throws on a status outside 200-299.
  nlohmann::json api(const std::string& method, const std::string& path, const std::string& token,
                     const nlohmann::json& body = nullptr) const;
  // An access token for a seeded user, signed in through the test hook.
  std::string sign_in(const std::string& user = "test") const;
  // The program's own HTTP client, as the tests use it (development builds trust the stand-in's CA).
  std::shared_ptr<net::HttpClient> shared_client() const { return client_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  nlohmann::json addresses_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace tessaro::test_support
