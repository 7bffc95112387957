#include "updater/facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "net/url.hpp"

namespace tessaro::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckLimit = 30s;
constexpr auto kDownloadLimit = 30min;

AppError os_error(std::string_view what, const std::filesystem::path& path) {
  return AppError::other(fmt::format("install failed: {} {}: {}", what, path.string(),
                                     std::error_code(errno, std::generic_category()).message()));
}

}  // namespace

bool manifest_mandatory(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find("mandatory");
  return it != manifest.end() && it->is_boolean() && it->get<bool>();
}

Result<std::shared_ptr<UpdateFacility>> UpdateFacility::create(FacilityOptions options) {
  auto key = minisign::PublicKey::from_base64_file(options.public_key_base64);
  if (!key.ok()) return key.release_error();
  if (!options.client) {
    auto client = net::HttpClient::create({.connect_timeout = 15s, .trust = net::ClientOptions::Trust::SystemStore});
    if (!client.ok()) return AppError::other(client.error().display());
    options.client = client.release_value();
  }
  return std::shared_ptr<UpdateFacility>(new UpdateFacility(std::move(options), key.value()));
}

Status UpdateFacility::check_endpoint(std::string_view url) {
  auto parsed = net::parse_url(url);
  // NOTE: libcurl reads "https:///x" as host "x"; an address must name its host right after "//".
  auto authority = url.find("://");
  bool names_host = authority != std::string_view::npos && url.size() > authority + 3 && url[authority + 3] != '/';
  if (!parsed.ok() || parsed->host.empty() || !names_host)
    return AppError::other(fmt::format("update endpoint is not a valid URL: {}{}", url,
                                       parsed.ok() ? std::string(": no host") : ": " + parsed.error()));
  if (parsed->scheme != "https") return AppError::other(fmt::format("update endpoint must use https: {}", url));
  return {};
}

rt::Task<Result<std::optional<UpdateObject>>> UpdateFacility::check(std::string endpoint) {
  CO_TRY(check_endpoint(endpoint));
  net::Request request{.method = "GET", .url = endpoint};
  request.headers.set("Accept", "application/json");
  auto raced = co_await (options_.client->send(std::move(request), 1u << 20) || rt::sleep(kCheckLimit));
  if (raced.index() == 1) co_return AppError::other("update check timed out");
  auto response = std::get<0>(std::move(raced));
  if (!response.ok()) co_return AppError::other(response.error().display());
  auto status = response->head.status;
  if (status == 204) co_return std::optional<UpdateObject>();
  if (status < 200 || status > 299)
    co_return AppError::other(fmt::format("update check failed: the service answered with status {}", status));

  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    co_return AppError::other(fmt::format("update manifest is invalid: {}", e.what()));
  }
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    co_return AppError::other("update manifest is invalid: no version");
  auto version_text = manifest["version"].get<std::string>();
  auto version = context::SemVer::parse(version_text);
  if (!version) co_return AppError::other(fmt::format("update manifest is invalid: version {}", version_text));
  if (version->compare(options_.current_version) <= 0) co_return std::optional<UpdateObject>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(kPlatform))
    co_return AppError::other(fmt::format("update manifest has no package for {}", kPlatform));
  const auto& entry = (*platforms)[std::string(kPlatform)];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    co_return AppError::other("update manifest is invalid: the package needs a url and a signature");

  UpdateObject update{.version = version_text, .manifest = manifest, .package_url = entry["url"].get<std::string>()};
  auto signature = entry["signature"].get<std::string>();
  if (signature.rfind("untrusted comment:", 0) == 0) {
    update.signature = std::move(signature);
  } else {
    auto decoded = minisign::decode_base64(signature);
    if (!decoded.ok()) co_return AppError::other("update manifest is invalid: the signature is not base64");
    update.signature = decoded.release_value();
  }
  co_return std::optional<UpdateObject>(std::move(update));
}

rt::Task<Result<std::vector<std::uint8_t>>> UpdateFacility::download(const UpdateObject& update, ChunkCallback on_chunk) {
  auto fetch = [&]() -> rt::Task<Result<std::vector<std::uint8_t>>> {
    // NOTE: a named request: g++ 12 double-destroys brace temporaries passed into awaited coroutines.
    net::Request request{.method = "GET", .url = update.package_url};
    auto opened = co_await options_.client->open(std::move(request));
    if (!opened.ok()) co_return AppError::other(opened.error().display());
    auto stream = opened.release_value();
    auto status = stream->head().status;
    if (status < 200 || status > 299)
      co_return AppError::other(fmt::format("package download failed: the server answered with status {}", status));
    auto total = stream->head().content_length;
    std::vector<std::uint8_t> bytes;
    if (total && *total < (1ull << 31)) bytes.reserve(*total);
    while (true) {
      auto chunk = co_await stream->next();
      if (!chunk.ok()) co_return AppError::other(chunk.error().display());
      if (!chunk.value()) break;
      const auto& piece = *chunk.value();
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      if (on_chunk) on_chunk(piece.size(), total);
    }
    co_return bytes;
  };
  auto raced = co_await (fetch() || rt::sleep(kDownloadLimit));
  if (raced.index() == 1) co_return AppError::other("package download timed out");
  auto bytes = std::get<0>(std::move(raced));
  if (!bytes.ok()) co_return bytes.release_error();
  CO_TRY(verify(update, bytes.value()));
  co_return bytes;
}

Status UpdateFacility::verify(const UpdateObject& update, std::span<const std::uint8_t> bytes) const {
  return minisign::verify(key_, bytes, update.signature);
}

Status UpdateFacility::install(const UpdateObject& update, std::span<const std::uint8_t> bytes) const {
  // NOTE: verified again right before installing: the bytes may have come from the cache on disk.
  TRY(verify(update, bytes));
  const auto& target = options_.executable;
  auto dir = target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return os_error("cannot write to", dir);
  std::filesystem::path temp(tmpl);
  auto fail = [&](std::string_view what) {
    auto err = os_error(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  const auto* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) return fail("cannot set permissions of");
  if (::fsync(fd) != 0) return fail("cannot sync");
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return os_error("cannot close", temp);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto err = os_error("cannot replace", target);
    ::unlink(temp.c_str());
    return err;
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tessaro::updater
