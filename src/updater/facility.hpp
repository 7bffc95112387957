// The update facility: asks the update service for a release, streams its package to a file with progress
// and a size cap, verifies it against our public key, installs a package by replacing the running executable
// atomically (keeping the previous one for the way back, see rollback.hpp). The service speaks the usual
// release manifest:
//   {"version": "0.5.0", "notes": "...", "pub_date": "...", "mandatory": false,
//    "platforms": {"linux-x86_64": {"url": "https://…/package", "signature": "<.minisig text or its base64>"}}}
// The manifest is not signed, so the signature's trusted comment must name the version and platform:
// "tessaro 0.5.0 linux-x86_64" (see package_rules.hpp).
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
#include "updater/package_rules.hpp"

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

// The configured default of the package size cap.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = 512ull << 20;

struct FacilityOptions {
  std::string public_key_base64;  // the configured key: base64 of a minisign public-key file
  context::SemVer current_version;
  std::filesystem::path executable;      // the running program, resolved at start
  std::filesystem::path install_record;  // where an installation records the way back (rollback.hpp)
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  bool allow_loopback_http = kLoopbackHttpAllowed;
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

  // None when the service answers 204 or offers no version higher than the running one. A package address
  // that is not https (loopback in development builds excepted) makes the manifest invalid.
  rt::Task<Result<std::optional<UpdateObject>>> check(std::string endpoint);
  // Streams the package into `file` (created or truncated), refusing more than max_package_bytes, and
  // succeeds only once the file verifies; a failed download removes the file.
  rt::Task<Status> download(const UpdateObject& update, std::filesystem::path file, ChunkCallback on_chunk);
  // The signature against our key, the signed version and platform against the release's, and the package
  // being an executable for this machine. Every refusal's text names the signature.
  Status verify(const UpdateObject& update, std::span<const std::uint8_t> bytes) const;
  Status verify_file(const UpdateObject& update, const std::filesystem::path& file) const;
  // Refuses a version not newer than the running one. Copies the package beside the executable, verifies
  // that copy, keeps the executable as its `.previous`, records the installation and renames the copy over
  // the executable. A folder that cannot be written fails (system-wide installs update through the package
  // manager). Blocking: call it off the run time's workers.
  Status install(const UpdateObject& update, const std::filesystem::path& package) const;

  const std::filesystem::path& executable() const { return options_.executable; }

 private:
  UpdateFacility(FacilityOptions options, minisign::PublicKey key) : options_(std::move(options)), key_(key) {}
  FacilityOptions options_;
  minisign::PublicKey key_;
};

// The manifest's own boolean "mandatory"; false when missing or not a boolean.
bool manifest_mandatory(const nlohmann::json& manifest);

}  // namespace tessaro::updater
