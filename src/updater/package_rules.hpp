// What a release must be before the updater keeps or installs it, beyond a valid signature: the signed
// trusted comment names the release's version and platform ("tessaro <version> <platform>"), the package
// is an executable this machine can run, and it is fetched over https.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace tessaro::updater {

// True in development builds: a package address on loopback may then use plain http.
extern const bool kLoopbackHttpAllowed;

// The trusted comment a release signer writes: "tessaro <version> <platform>".
std::string release_comment(std::string_view version, std::string_view platform);

// Refuses a signature made for another version or platform than the manifest offers (the manifest itself
// is not signed). The error names the signature, so it counts as a verification failure.
Status check_release_comment(std::string_view trusted_comment, std::string_view version, std::string_view platform);

// Refuses anything but an ELF executable for this machine: 64-bit, little-endian, x86-64, ET_EXEC or ET_DYN,
// with its program headers and loadable segments inside the file.
Status check_executable(std::span<const std::uint8_t> bytes);

// https only; http is accepted for a loopback host (127.0.0.0/8, ::1, localhost) when `allow_loopback_http`.
Status check_package_url(std::string_view url, bool allow_loopback_http);

}  // namespace tessaro::updater
