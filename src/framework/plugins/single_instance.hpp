// single-instance: one running program per user. A second start hands its argv, working folder and startup
// id to the running one over a Unix socket and exits before it has a window; the running one calls every
// plugin's on_second_start and then the program's callback, on the main thread. Work that belongs only to
// the start that goes on running (not to one that hands over) goes into the first-start callback.
//
// The socket lives in a 0700 folder under $XDG_RUNTIME_DIR (or the app cache folder) and is guarded by a
// lock held for the life of the running program, so a stale socket is never mistaken for a live one. Both
// sides check the peer's uid; messages are bounded.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "framework/plugin.hpp"

namespace tessaro::framework {

class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, const SecondStart&)>;
  // Runs in the build hook once this start holds the instance lock (it is the one that goes on running),
  // before it listens for second starts. A start that hands over never runs it.
  using FirstStart = std::function<void(const AppHandle&)>;
  static constexpr std::size_t kMaxMessage = 64 * 1024;

  explicit SingleInstancePlugin(Callback on_second_start, FirstStart on_first_start = {})
      : callback_(std::move(on_second_start)), first_start_(std::move(on_first_start)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  FwStatus on_build(const AppHandle& app) override;
  void on_exit() override;

 private:
  void serve(const AppHandle& app);
  Callback callback_;
  FirstStart first_start_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  std::atomic<int> listen_fd_{-1};
  std::thread listener_;
};

// The message a second start sends (exposed for tests): 4-byte little-endian length, then JSON.
std::string encode_second_start(const SecondStart& start);
// Nothing for a message that is not exactly such an object (wrong types, extra bytes, too long).
std::optional<SecondStart> decode_second_start(std::string_view json_text);

}  // namespace tessaro::framework
