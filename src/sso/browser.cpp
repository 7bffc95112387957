#include "sso/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "sso/url.hpp"

extern char** environ;

namespace tessaro::sso {

Result<void, std::string> open_in_default_browser(const std::string& url) {
  if (!is_https(url)) return std::string("refusing to open a non-https authorization address");
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // NOTE: argv goes straight to exec; no shell ever sees the address.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fmt::format("cannot start xdg-open: {}", std::strerror(rc));
  // xdg-open may live as long as the browser it started; reap it whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tessaro::sso
