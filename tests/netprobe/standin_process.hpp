// The stand-in service started by a test on a free port, stopped (SIGTERM to the process it started) when
// the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaro::test {

class StandinProcess {
 public:
  // Starts `node standin/bin/standin.js --port 0` from the source tree and waits for its addresses file.
  // None (with the reason in `why`) when the stand-in's packages are not installed or it did not start.
  static std::optional<StandinProcess> start(std::string& why);
  StandinProcess(StandinProcess&& other) noexcept;
  StandinProcess& operator=(StandinProcess&&) = delete;
  ~StandinProcess();

  // The addresses file's content: origin, apiBase, probeUrl, caFile, ...
  const nlohmann::json& addresses() const { return addresses_; }

 private:
  StandinProcess(pid_t pid, std::filesystem::path folder, nlohmann::json addresses);
  pid_t pid_ = -1;
  std::filesystem::path folder_;
  nlohmann::json addresses_;
};

}  // namespace tessaro::test
