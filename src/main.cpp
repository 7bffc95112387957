// Program entry. For now: logging and the local database; the window arrives with the framework layer.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "log/log.hpp"
#include "storage/local_index.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  tessaro::log::install({.filter = tessaro::log::filter_from_environment(),
                         .color = tessaro::log::color_from_environment()});
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = data_home && *data_home ? data_home : std::filesystem::path(home ? home : ".") / ".local/share";
  auto dir = base / "com.brantel.tessaro.cn";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto index = tessaro::LocalIndex::open(dir / "tessaro.db");
  if (!index.ok()) {
    tessaro::log::error(tessaro::log::target::app, "本地数据库打开失败", {{"error", index.error().debug()}});
    return 1;
  }
  tessaro::log::info(tessaro::log::target::app, "本地数据库已就绪",
                     {{"existed_before", index.value()->existed_before() ? "true" : "false"}});
  return 0;
}
