// Turns config/ (the configuration file and the capabilities) into the generated context constants.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gen_common.hpp"

namespace tessaro::gen {

struct ConfigJob {
  fs::path config_dir;
  // Replaces the configured update public key: a minisign public-key file, or the base64 text of one.
  std::optional<std::string> pubkey_override;
  // Development builds: sources appended to connect-src (the stand-in's non-default port).
  std::vector<std::string> dev_connect_sources;
  fs::path out_cpp;
  std::optional<fs::path> depfile;
};

void generate_config(const ConfigJob& job);

// The base64 text of a minisign public-key file, checked: a comment line, then base64 of "Ed", an
// 8-byte key id and a 32-byte Ed25519 key. `source` names the value in errors.
std::string checked_minisign_pubkey(std::string_view base64_text, const std::string& source);

}  // namespace tessaro::gen
