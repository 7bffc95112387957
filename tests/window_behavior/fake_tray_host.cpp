// A stand-in tray host for the whole-program tests: owns org.kde.StatusNotifierWatcher on the session bus
// and prints "ready", then one line "registered <service>" per item that registers. Ends on SIGTERM.
#include <glib-unix.h>

#include <cstdio>

#include "../shell_integration/dbus_support.hpp"

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    std::fprintf(stderr, "no DBUS_SESSION_BUS_ADDRESS\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "cannot connect: %s\n", tessaro::testing::take_gerror(error).c_str());
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  tessaro::testing::FakeWatcher watcher(bus, [](const std::string& service) {
    std::printf("registered %s\n", service.c_str());
    std::fflush(stdout);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  auto quit = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  return 0;
}
