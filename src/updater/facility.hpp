// The update facility: asks the update service for a release, downloads its package with progress and
// verifies the minisign signature against our public key, installs a package by replacing the running
// executable atomically. The service speaks the usual release manifest:
//   {"version": "0.5.0", "notes": "...", "pub_date": "...", "mandatory": false,
//    "platforms": {"linux-x86_64": {"url": "https://…/package", "signature": "<.minisig text or its base64>"}}}
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "error/result.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "updater/minisign.hpp"

namespace tessaro::updater {

// The platform text of this build; the check address, fallback page and reports carry it.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// An offered release: its version, the whole manifest, and the package address and signature.
struct UpdateObject {
  std::string version;
  nlohmann::json manifest;
  std::string package_url;
  std::string signature;  // the .minisig file text
};

struct FacilityOptions {
  std::string public_key_base64;  // the configured key: base64 of a minisign public-key file
  context::SemVer current_version;
  std::filesystem::path executable;  // the running program, resolved at start
  // Clients are made on demand when empty (system trust store; tests may pass their own).
  std::shared_ptr<net::HttpClient> client;
};

// Called per received chunk with its length and the announced total, when there is one.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class UpdateFacility {
 public:
  // Fails on an unusable public key or when the HTTP client cannot be built.
  static Result<std::shared_ptr<UpdateFacility>> create(FacilityOptions options);

  // The endpoint must be an https address with a host.
  static Status check_endpoint(std::string_view url);

  // None when the service answers 204 or offers no version higher than the running one.
  rt::Task<Result<std::optional<UpdateObject>>> check(std::string endpoint);
  // The whole package, returned only once its signature verifies.
  rt::Task<Result<std::vector<std::uint8_t>>> download(const UpdateObject& update, ChunkCallback on_chunk);
  Status verify(const UpdateObject& update, std::span<const std::uint8_t> bytes) const;
  // Verifies again, then writes the package beside the executable, syncs it and renames it over the
  // executable. A folder that cannot be written fails (system-wide installs update through the package manager).
  Status install(const UpdateObject& update, std::span<const std::uint8_t> bytes) const;

  const std::filesystem::path& executable() const { return options_.executable; }

 private:
  UpdateFacility(FacilityOptions options, minisign::PublicKey key) : options_(std::move(options)), key_(key) {}
  FacilityOptions options_;
  minisign::PublicKey key_;
};

// The manifest's own boolean "mandatory"; false when missing or not a boolean.
bool manifest_mandatory(const nlohmann::json& manifest);

}  // namespace tessaro::updater
