// No process started by the program inherits its sockets: the shared HTTP client's connections and its
// internal wake-up sockets, the sign-in listener and its accepted connection, the media route's listener and
// its connections. A browser or xdg-open holding one would keep a port busy or a connection open. The child
// here is started with posix_spawn, which passes on every descriptor not marked close-on-exec.
//
// A host-name lookup runs on libcurl's threaded resolver, which holds a socket pair of its own while it runs
// ("localhost" is answered by libcurl itself, without it). To start the child inside that moment, this test
// program's getaddrinfo() holds the lookup of one test name until the child has been inspected, then answers
// it as 127.0.0.1 through the C library; every other name goes straight to the C library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "framework/asset_scope.hpp"
#include "framework/media_route.hpp"
#include "loopback_peer.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sso/callback.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using tessaro::test_support::Exchange;
using tessaro::test_support::LoopbackPeer;

namespace {

// The lookup this test holds open.
struct HeldLookup {
  static constexpr const char* kName = "held-lookup.tessaro.test";
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  std::thread::id resolver;
};
HeldLookup held;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && std::strcmp(node, HeldLookup::kName) == 0) {
    std::unique_lock lock(held.mutex);
    held.started = true;
    held.resolver = std::this_thread::get_id();
    held.changed.notify_all();
    held.changed.wait(lock, [] { return held.released; });
    node = "127.0.0.1";
  }
  return real(node, service, hints, result);
}

namespace {

// The socket inodes ("socket:[N]") a process holds.
std::set<std::string> sockets_of(const std::string& pid) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) found.insert(target);
  }
  return found;
}

int port_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (rc != 0 || address.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Waits until this process holds a connected socket whose own port is `local_port`: the connection a
// listener on that port accepted.
bool accepted_on(int local_port) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      int fd = std::stoi(entry.path().filename().string());
      if (port_of(fd, false) == local_port && port_of(fd, true) > 0) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A client connection to 127.0.0.1:port that the test holds (it stands for the browser or the media player).
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child started now, its standard input a pipe closed at once; the sockets of `program` it was given.
std::set<std::string> inherited_by_a_child(const std::set<std::string>& program) {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return {"no pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t child = 0;
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  int spawned = ::posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::set<std::string> leaked;
  if (spawned == 0)
    for (const auto& socket : sockets_of(std::to_string(child)))
      if (program.count(socket)) leaked.insert(socket);
  ::close(input[0]);
  ::close(input[1]);
  int status = 0;
  if (spawned == 0) ::waitpid(child, &status, 0);
  return leaked;
}

// "socket:[N] (fd 7, AF_UNIX, port 0)" for each, as this process holds them.
std::string describe(const std::set<std::string>& sockets) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !sockets.count(target)) continue;
    int fd = std::stoi(entry.path().filename().string());
    int domain = 0;
    socklen_t size = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
    out += target + " (fd " + std::to_string(fd) + ", cloexec " +
           std::to_string((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) + ", domain " + std::to_string(domain) + ", port " +
           std::to_string(port_of(fd, false)) + ", peer " + std::to_string(port_of(fd, true)) + ") ";
  }
  return out;
}

}  // namespace

TEST(ChildDescriptorsTest, AChildProcessHoldsNoneOfTheProgramsSockets) {
  const auto before = sockets_of("self");

  // The HTTP client with one request in flight: its body never ends while the child is inspected.
  std::promise<void> release;
  auto released = release.get_future().share();
  LoopbackPeer server([released](Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    released.wait();
  });
  auto client = tessaro::net::HttpClient::create({.connect_timeout = 15s, .detect_dead_peers = true}).release_value();
  auto opened = rt::block_on(client->open({.method = "GET", .url = server.url("/slow")}));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  auto stream = opened.release_value();

  // The sign-in listener, with the browser's connection accepted.
  std::promise<std::uint16_t> sign_in_port;
  std::promise<void> sign_in_done;
  rt::spawn([](std::promise<std::uint16_t>& port, std::promise<void>& done) -> rt::Task<void> {
    auto listener = tessaro::sso::LoopbackListener::bind(co_await asio::this_coro::executor);
    port.set_value(listener.ok() ? listener.value()->port() : 0);
    if (listener.ok())
      (void)co_await tessaro::sso::await_callback(*listener.value(), "state", "scheme",
                                                  {.connect_wait = 60s, .request_wait = 60s});
    done.set_value();
  }(sign_in_port, sign_in_done));
  const auto listener_port = sign_in_port.get_future().get();
  ASSERT_NE(listener_port, 0);
  int browser = connect_to(listener_port);
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(accepted_on(listener_port));

  // The media route, with a player's connection accepted.
  auto route = tessaro::framework::MediaRoute::start({.scope = std::make_shared<tessaro::framework::AssetScope>(),
                                                      .assets = nullptr,
                                                      .app_origin = "tessaro://localhost"});
  ASSERT_TRUE(route.ok()) << route.error().text();
  const auto route_port =
      static_cast<std::uint16_t>(std::stoi(route.value()->origin().substr(std::string("http://127.0.0.1:").size())));
  int player = connect_to(route_port);
  ASSERT_GE(player, 0);
  ASSERT_TRUE(accepted_on(route_port));

  std::set<std::string> program;
  for (const auto& socket : sockets_of("self"))
    if (!before.count(socket)) program.insert(socket);
  // The client's connection and wake-up pair, two listeners and their two connections, the test's own two.
  ASSERT_GE(program.size(), 8u);

  // A child started now, its standard input a pipe the test closes to end it.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t child = 0;
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const auto inherited = sockets_of(std::to_string(child));
  ::close(input[0]);
  ::close(input[1]);
  int status = 0;
  ::waitpid(child, &status, 0);

  std::set<std::string> leaked;
  for (const auto& socket : inherited)
    if (program.count(socket)) leaked.insert(socket);
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " of the program's sockets reached the child: " << describe(leaked)
                              << "(sign-in listener on " << listener_port << ", media route on " << route_port << ")";

  release.set_value();
  stream.reset();
  ::close(browser);
  ::close(player);
  sign_in_done.get_future().wait();
}

TEST(ChildDescriptorsTest, AChildStartedDuringAHostNameLookupHoldsNoneOfItsSockets) {
  LoopbackPeer server([](Exchange& ex) { ex.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfound"); });
  auto client = tessaro::net::HttpClient::create({.connect_timeout = 15s, .use_system_proxy = false}).release_value();
  const auto before = sockets_of("self");

  auto answer = std::async(std::launch::async, [&] {
    return rt::block_on(
        client->send({.method = "GET",
                      .url = "http://" + std::string(HeldLookup::kName) + ":" + std::to_string(server.port()) + "/"}));
  });
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, 60s, [] { return held.started; })) << "the name was never looked up";
    // The lookup runs on a resolver thread of libcurl's, not on the caller's thread.
    EXPECT_NE(held.resolver, std::this_thread::get_id());
  }
  std::set<std::string> lookup;
  for (const auto& socket : sockets_of("self"))
    if (!before.count(socket)) lookup.insert(socket);
  EXPECT_FALSE(lookup.empty()) << "no socket is open while the lookup runs: the case shows nothing";

  const auto leaked = inherited_by_a_child(lookup);
  {
    std::lock_guard lock(held.mutex);
    held.released = true;
  }
  held.changed.notify_all();
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " socket(s) of the lookup reached the child: " << describe(leaked);

  auto response = answer.get();
  ASSERT_TRUE(response.ok()) << response.error().display();
  EXPECT_EQ(response->body, "found");
}
