/*
 * Decides by a file lock whether this start goes on or hands itself over. on_build takes the lock
 * without waiting; the holder listens on a Unix socket served by a thread of its own, while a
 * later start sends one length-prefixed JSON message, waits for a one-byte acknowledgement and
 * ends its process. serve passes each accepted message to the main thread, where the plugins and
 * then the callback see it. on_exit closes the socket, which ends the thread, and then gives up
 * the lock.
 */
#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/main_thread.hpp"
#include "framework/paths.hpp"
#include "log/log.hpp"

namespace tessaro::framework {
namespace fs = std::filesystem;
namespace {

std::string errno_text() { return std::strerror(errno); }

// The kernel supplies the credentials of a Unix socket's peer, so the uid is not something the
// peer states itself. A failed query counts as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Limits each single send or recv, not the whole exchange. A call that times out returns -1, which
// write_all and read_exact report as failure.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would by
    // default end the process. send may take only part of the data, hence the loop.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    auto n = ::recv(fd, out, size, 0);
    // Zero means the peer closed before sending everything.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL copied below: with Linux's 108-byte
  // sun_path, a path of 107 bytes still fits.
  if (path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

FwResult<fs::path> socket_folder(std::string_view identifier) {
  if (auto runtime = runtime_dir_for(identifier)) return *runtime;
  return cache_dir_for(identifier);
}

// Hands this start to the running program. True when it took it.
bool hand_over(const fs::path& socket_path, const SecondStart& start) {
  auto addr = address_of(socket_path);
  if (!addr) return false;
  // The running program may be between taking the lock and listening: try for a little while.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each attempt gets a new socket, with 100 ms after a failed one, so about 2 seconds in all.
    // Once connected there is no further attempt: the exchange decides the result.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      set_timeouts(fd, 3);
      bool ok = peer_is_us(fd) && write_all(fd, encode_second_start(start));
      char ack = 0;
      ok = ok && read_exact(fd, &ack, 1) && ack == 1;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  nlohmann::json message = {{"args", start.args}, {"cwd", start.cwd}, {"startupId", start.startup_id}};
  std::string body = to_json_text(message);
  std::string out(4, '\0');
  auto size = static_cast<std::uint32_t>(body.size());
  // Lowest byte first: a body of 258 bytes (0x102) gets the header bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + body;
}

std::optional<SecondStart> decode_second_start(std::string_view json_text) {
  if (json_text.size() > SingleInstancePlugin::kMaxMessage) return std::nullopt;
  // With exceptions off, bad JSON or trailing bytes give a discarded value, which is not an object
  // and so fails the test below.
  auto json = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("args") || !json["args"].is_array() || !json.contains("cwd") ||
      !json["cwd"].is_string() || !json.contains("startupId") || !json["startupId"].is_string())
    return std::nullopt;
  SecondStart start;
  for (const auto& a : json["args"]) {
    if (!a.is_string()) return std::nullopt;
    start.args.push_back(a.get<std::string>());
  }
  start.cwd = json["cwd"].get<std::string>();
  start.startup_id = json["startupId"].get<std::string>();
  return start;
}

SingleInstancePlugin::~SingleInstancePlugin() {
  // Destroying a std::thread that is still joinable would terminate the program.
  if (listener_.joinable()) listener_.detach();
}

FwStatus SingleInstancePlugin::on_build(const AppHandle& app) {
  const auto& identifier = app.context().config.identity.identifier;
  auto folder = socket_folder(identifier);
  if (!folder.ok()) return folder.release_error();
  auto made = ensure_private_dir(*folder);
  if (!made.ok()) return made.release_error();
  struct stat st {};
  // lstat does not follow a symlink, so a link in the folder's place is refused even when it leads
  // to a folder of this user.
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error(fmt::format("{} is not a private folder of this user", folder->string()));
  socket_path_ = *folder / "instance.sock";
  auto lock_path = *folder / "instance.lock";

  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return Error(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
  // The kernel drops this lock when its holder ends, even by a crash, so a lock file left on disk
  // does not block the next start.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another start of ours runs: hand this one over and end before anything is shown.
    SecondStart start;
    start.args = app.args();
    std::error_code ec;
    start.cwd = fs::current_path(ec).string();
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) start.startup_id = id;
    if (hand_over(socket_path_, start)) {
      log::info(log::target::framework, "handed over to the running program");
      log::flush();
      ::_exit(0);
    }
    return Error("another start of the program holds the instance lock but does not answer");
  }

  // We are the one: a socket left by an earlier run is stale.
  if (first_start_) first_start_(app);
  ::unlink(socket_path_.c_str());
  auto addr = address_of(socket_path_);
  if (!addr) {
    log::warn(log::target::framework, "single instance off: socket path too long", {{"path", socket_path_.string()}});
    return {};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    // Read before close, which may change errno.
    auto reason = errno_text();
    if (fd >= 0) ::close(fd);
    return Error(fmt::format("cannot listen on {}: {}", socket_path_.string(), reason));
  }
  ::chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
  listener_ = std::thread([this, app] { serve(app); });
  return {};
}

void SingleInstancePlugin::serve(const AppHandle& app) {
  pthread_setname_np(pthread_self(), "single-instance");
  for (;;) {
    int listen_fd = listen_fd_.load();
    if (listen_fd < 0) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // closed at exit
    }
    set_timeouts(fd, 2);
    std::optional<SecondStart> start;
    unsigned char header[4];
    if (!peer_is_us(fd)) {
      log::warn(log::target::framework, "second start refused: another user");
    } else if (read_exact(fd, reinterpret_cast<char*>(header), 4)) {
      // The top byte is widened first because shifting it by 24 as an int could reach the sign
      // bit. The size is checked before a body of that length is allocated.
      std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
      if (size <= kMaxMessage) {
        std::string body(size, '\0');
        if (read_exact(fd, body.data(), size)) start = decode_second_start(body);
      }
      if (!start) log::warn(log::target::framework, "second start refused: malformed message");
    }
    if (start) {
      char ack = 1;
      // Sent before the main thread has handled the start, so the sender need not wait for
      // plugins: the byte means accepted, not done.
      write_all(fd, std::string_view(&ack, 1));
      main_thread::post([this, app, start = std::move(*start)] {
        for (auto& plugin : detail::CoreAccess::of(app)->plugins) plugin->on_second_start(app, start);
        if (callback_) callback_(app, start);
      });
    }
    ::close(fd);
  }
}

void SingleInstancePlugin::on_exit() {
  // The exchange makes a second call find -1 and skip this part. shutdown wakes the thread blocked
  // in accept4, which then returns.
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    ::unlink(socket_path_.c_str());
  }
  // The lock goes with the process; a restart's new image takes it again.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace tessaro::framework
