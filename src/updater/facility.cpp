/*
 * Asks an endpoint for a newer release, downloads its package and puts it in place of the
 * executable. check turns the manifest into an UpdateObject, from which the later steps take the
 * address, version and signature. download streams the package into a file and verifies it there;
 * install copies a package beside the target, verifies the copy and renames it over the target.
 * Both go through verify, so a package is checked once when it arrives and again when it is
 * installed. download moves its file work to the blocking pool, while verify_file and install
 * block their caller.
 */
#include "updater/facility.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "net/url.hpp"
#include "updater/cache.hpp"
#include "updater/rollback.hpp"

namespace tessaro::updater {
namespace {

using namespace std::chrono_literals;

// Each limit bounds a whole operation, not a single read: the work is raced against a sleep of
// this length.
constexpr auto kCheckLimit = 30s;
constexpr auto kDownloadLimit = 30min;

namespace fs = std::filesystem;

// Package bytes are gathered into writes of about this size.
constexpr std::size_t kWriteBatch = 256 * 1024;

AppError os_error(std::string_view what, const fs::path& path) {
  return AppError::other(fmt::format("install failed: {} {}: {}", what, path.string(),
                                     std::error_code(errno, std::generic_category()).message()));
}

AppError download_error(std::string_view what, const fs::path& path) {
  return AppError::other(fmt::format("package download failed: {} {}: {}", what, path.string(),
                                     std::error_code(errno, std::generic_category()).message()));
}

// Runs `use` over the whole file mapped read-only (no copy in memory, whatever the size).
template <class Use>
Status with_mapped_file(int fd, const fs::path& path, Use use) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return download_error("cannot read", path);
  // mmap refuses a length of zero, so an empty file is passed on as an empty span and `use`
  // decides about it.
  if (st.st_size == 0) return use(std::span<const std::uint8_t>());
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return download_error("cannot map", path);
  // The span is valid only during this call, since the mapping is removed right after; `use` must
  // not keep it.
  Status result =
      use(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(st.st_size)));
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  return result;
}

// Returns only the system's reason; the callers add the step and the path. A short write moves `p`
// on and the loop offers the rest.
Status write_all(int fd, const char* p, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::other(std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the whole of `from` into `to` (both open); stops at the first error.
Status copy_file_contents(int from, int to) {
  // One buffer of 1,048,576 bytes serves the whole copy, so memory use does not grow with the
  // package. Copying starts at the current offset of both descriptors, which install has just
  // opened.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::other(std::strerror(errno));
    }
    if (n == 0) return {};
    TRY(write_all(to, buffer.data(), static_cast<std::size_t>(n)));
  }
}

// `size` is either the announced length or the bytes received when the limit was passed, so in the
// second case the package may be larger still.
AppError too_large(std::uint64_t size, std::uint64_t limit) {
  return AppError::other(
      fmt::format("package download failed: the package ({} bytes) is larger than the limit of {} bytes", size, limit));
}

}  // namespace

bool manifest_mandatory(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find("mandatory");
  // A missing key or another type, such as the text "true" or the number 1, counts as not
  // mandatory.
  return it != manifest.end() && it->is_boolean() && it->get<bool>();
}

Result<std::shared_ptr<UpdateFacility>> UpdateFacility::create(FacilityOptions options) {
  // The key is read first, so an unusable one ends the creation before a client is made.
  auto key = minisign::PublicKey::from_base64_file(options.public_key_base64);
  if (!key.ok()) return key.release_error();
  // A client given in the options is used with its own settings; the timeout and trust below apply
  // only to the one made here.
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

// An empty optional means that nothing newer is offered: status 204, or a version not above the
// running one. Whatever else stands in the way of an update is an error.
rt::Task<Result<std::optional<UpdateObject>>> UpdateFacility::check(std::string endpoint) {
  CO_TRY(check_endpoint(endpoint));
  net::Request request{.method = "GET", .url = endpoint, .http_redirects_only_to_loopback = true};
  request.headers.set("Accept", "application/json");
  // Whichever ends first decides: index 0 holds the response, index 1 means the sleep ran out.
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
  // contains has to come before the brackets, which would insert a missing key into this non-const
  // object.
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    co_return AppError::other("update manifest is invalid: no version");
  auto version_text = manifest["version"].get<std::string>();
  auto version = context::SemVer::parse(version_text);
  if (!version) co_return AppError::other(fmt::format("update manifest is invalid: version {}", version_text));
  // With 1.4.0 running, an offered 1.4.0 compares as 0 and ends here. The platforms are looked at
  // only for a newer version, so a missing package is no error otherwise.
  if (version->compare(options_.current_version) <= 0) co_return std::optional<UpdateObject>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(kPlatform))
    co_return AppError::other(fmt::format("update manifest has no package for {}", kPlatform));
  const auto& entry = (*platforms)[std::string(kPlatform)];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    co_return AppError::other("update manifest is invalid: the package needs a url and a signature");

  // The manifest is copied and not moved, because `entry` refers into it and is read again below.
  UpdateObject update{.version = version_text, .manifest = manifest, .package_url = entry["url"].get<std::string>()};
  CO_TRY(check_package_url(update.package_url, options_.allow_loopback_http));
  auto signature = entry["signature"].get<std::string>();
  // The manifest may carry the signature as plain minisign text or as base64 of it; the
  // UpdateObject holds the plain text, which verify expects.
  if (signature.rfind("untrusted comment:", 0) == 0) {
    update.signature = std::move(signature);
  } else {
    auto decoded = minisign::decode_base64(signature);
    if (!decoded.ok()) co_return AppError::other("update manifest is invalid: the signature is not base64");
    update.signature = decoded.release_value();
  }
  co_return std::optional<UpdateObject>(std::move(update));
}

// `update` is held by reference, so the caller must keep it alive until the task ends. Once the
// file has been opened, it stays on disk only if both the transfer and the verification succeed.
rt::Task<Status> UpdateFacility::download(const UpdateObject& update, fs::path file, ChunkCallback on_chunk) {
  const auto limit = options_.max_package_bytes;
  // The opening's error travels with its result: errno belongs to the blocking pool's thread.
  auto opened = co_await rt::run_blocking([&file] { return start_cache_file(file); });
  if (!opened.ok())
    co_return AppError::other("package download failed: " +
                              opened.error().source_text().value_or(opened.error().text()));
  const int fd = opened.value();
  // An aborted run drops this frame anywhere: the descriptor and the half file go with it.
  struct Abandoned {
    int fd;
    const fs::path& file;
    bool settled = false;
    ~Abandoned() {
      if (settled) return;
      ::close(fd);
      ::unlink(file.c_str());
    }
  } abandoned{fd, file};

  // A coroutine lambda reads its captures through the closure object, so `fetch` must outlive its
  // task; as a local of this frame it does.
  auto fetch = [&]() -> rt::Task<Status> {
    // NOTE: a named request: g++ 12 double-destroys brace temporaries passed into awaited coroutines.
    // Every hop stays https, or loopback http as the first address may be in development builds.
    net::Request request{.method = "GET", .url = update.package_url, .http_redirects_only_to_loopback = true};
    auto opened = co_await options_.client->open(std::move(request));
    if (!opened.ok()) co_return AppError::other(opened.error().display());
    auto stream = opened.release_value();
    auto status = stream->head().status;
    if (status < 200 || status > 299)
      co_return AppError::other(fmt::format("package download failed: the server answered with status {}", status));
    // The announced length only refuses early; what counts is what arrives.
    auto total = stream->head().content_length;
    if (total && *total > limit) co_return too_large(*total, limit);
    std::uint64_t received = 0;
    std::string batch;
    // The write is awaited, so `batch` does not change while the pool's thread reads it. An empty
    // batch needs no trip to the pool.
    auto flush = [&]() -> rt::Task<Status> {
      if (batch.empty()) co_return Status{};
      auto written = co_await rt::run_blocking([fd, &batch] { return write_all(fd, batch.data(), batch.size()); });
      batch.clear();
      if (!written.ok())
        co_return AppError::other(
            fmt::format("package download failed: cannot write {}: {}", file.string(), written.error().text()));
      co_return Status{};
    };
    while (true) {
      auto chunk = co_await stream->next();
      if (!chunk.ok()) co_return AppError::other(chunk.error().display());
      // A good result without a value marks the end of the body.
      if (!chunk.value()) break;
      const auto& piece = *chunk.value();
      received += piece.size();
      // The piece is counted before it is gathered: with a limit of 1000 and 900 received, a piece
      // of 200 makes 1100 and ends the download without being written.
      if (received > limit) co_return too_large(received, limit);
      batch += piece;
      // Pieces are not split, so a batch can exceed 262,144 bytes: 262,000 held plus a piece of
      // 16,384 go out as one write of 278,384.
      if (batch.size() >= kWriteBatch) {
        auto flushed = co_await flush();
        if (!flushed.ok()) co_return flushed;
      }
      // The callback gets the size of this piece, not a running total, and the piece may still be
      // waiting in `batch`. `total` is empty when no length was announced.
      if (on_chunk) on_chunk(piece.size(), total);
    }
    // Writes the last, partly filled batch; without it the end of the package would be missing
    // from the file.
    co_return co_await flush();
  };
  auto raced = co_await (fetch() || rt::sleep(kDownloadLimit));
  Status result =
      raced.index() == 1 ? Status(AppError::other("package download timed out")) : std::get<0>(std::move(raced));
  // Sync and verification run after the race, so the time limit does not cover them.
  if (result.ok()) {
    result = co_await rt::run_blocking([this, fd, &file, &update]() -> Status {
      // The bytes must be on disk before the file is renamed into the cache, because
      // commit_update_cache does not sync the package itself.
      if (::fsync(fd) != 0) return download_error("cannot sync", file);
      return with_mapped_file(fd, file, [&](std::span<const std::uint8_t> bytes) { return verify(update, bytes); });
    });
  }
  // The step below closes the descriptor from here on. The guard has to stand down first, or it
  // would close the same number again, perhaps after another open had reused it.
  abandoned.settled = true;
  co_await rt::run_blocking([fd, &file, ok = result.ok()] {
    ::close(fd);
    if (!ok) ::unlink(file.c_str());
  });
  co_return result;
}

Status UpdateFacility::verify(const UpdateObject& update, std::span<const std::uint8_t> bytes) const {
  // The signature comes first: the comment examined next is the one this call returned, so it is
  // not looked at before the signature has held.
  auto comment = minisign::verify(key_, bytes, update.signature);
  if (!comment.ok()) return comment.release_error();
  TRY(check_release_comment(comment.value(), update.version, kPlatform));
  return check_executable(bytes);
}

Status UpdateFacility::verify_file(const UpdateObject& update, const fs::path& file) const {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return download_error("cannot read", file);
  // The result is kept in a variable so that the descriptor is closed on success and failure
  // alike.
  auto result = with_mapped_file(fd, file, [&](std::span<const std::uint8_t> bytes) { return verify(update, bytes); });
  ::close(fd);
  return result;
}

Status UpdateFacility::install(const UpdateObject& update, const fs::path& package) const {
  // The version is compared again, as in check, so an unreadable, equal or older one is refused
  // before any file is touched.
  auto offered = context::SemVer::parse(update.version);
  if (!offered || offered->compare(options_.current_version) <= 0)
    return AppError::other(fmt::format("install refused: version {} is not newer than the running version {}",
                                       update.version, options_.current_version.text()));
  const auto& target = options_.executable;
  const auto dir = target.parent_path();
  int source = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return os_error("cannot read", package);
  // The copy is made in the target's own folder, as the final rename works only within one file
  // system. For a target "app" the pattern is ".app.update-XXXXXX".
  std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    ::close(source);
    return os_error("cannot write to", dir);
  }
  const fs::path temp(tmpl);
  const auto previous = previous_executable(target);
  bool keeps_previous = false;
  // The error arrives as a finished value, so its errno was read before the calls here can change
  // it. The previous name and the record are removed only once this run has made the link.
  auto fail = [&](AppError error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    if (keeps_previous) {
      ::unlink(previous.c_str());
      ::unlink(options_.install_record.c_str());
    }
    return error;
  };
  auto copied = copy_file_contents(source, fd);
  ::close(source);
  if (!copied.ok())
    return fail(AppError::other(
        fmt::format("install failed: cannot copy the package to {}: {}", temp.string(), copied.error().text())));
  // mkostemp creates the file readable and writable by its owner only, so it could not be executed
  // without this.
  if (::fchmod(fd, 0755) != 0) return fail(os_error("cannot set permissions of", temp));
  if (::fsync(fd) != 0) return fail(os_error("cannot sync", temp));
  // NOTE: the copy is what gets installed, so the copy is what is verified (the cached file may change).
  auto verified =
      with_mapped_file(fd, temp, [&](std::span<const std::uint8_t> bytes) { return verify(update, bytes); });
  if (!verified.ok()) return fail(verified.release_error());
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close reports an error, so `fail` must not close it
    // again.
    fd = -1;
    return fail(os_error("cannot close", temp));
  }
  fd = -1;

  // The way back: the running executable stays as <name>.previous (a second name of the same file) until
  // the new version has started and reported itself.
  ::unlink(previous.c_str());
  // link refuses an existing name, which is why the one left by an earlier installation is removed
  // above. The second name keeps the old file in existence when the rename below takes away the
  // first.
  if (::link(target.c_str(), previous.c_str()) != 0)
    return fail(os_error("cannot keep the previous executable", target));
  keeps_previous = true;
  if (!options_.install_record.empty()) {
    // Written before the rename, so where a record is asked for, the new executable does not take
    // its place without one.
    auto recorded = write_install_record(
        options_.install_record,
        {.executable = target.string(), .from_version = options_.current_version.text(), .to_version = update.version});
    if (!recorded.ok())
      return fail(AppError::other(fmt::format("install failed: cannot record the installation: {}",
                                              recorded.error().source_text().value_or(recorded.error().text()))));
  }
  // The swap is one step: the name leads to the whole old file or the whole new one, and the
  // running process keeps the old file.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error("cannot replace", target));
  // Makes the rename last through a crash. A failure here is ignored, since the new executable is
  // already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tessaro::updater
