/*
 * Runs the three probe commands against a loopback HTTP peer and checks the JSON they resolve to,
 * key order included. run() blocks on a command's task and unwraps its Result, so the tests handle
 * plain JSON. Network failures and unusable addresses must arrive as ok:false objects, not as
 * errors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/netprobe_commands.hpp"
#include "loopback_peer.hpp"
#include "runtime/runtime.hpp"

using namespace tessaro::test_support;
using namespace std::chrono_literals;
namespace commands = tessaro::commands;
namespace rt = tessaro::rt;

namespace {

// Runs a command body to its end; the commands never reject, so a rejection fails the test.
nlohmann::ordered_json run(rt::Task<tessaro::Result<nlohmann::ordered_json>> command) {
  auto result = rt::block_on(std::move(command));
  EXPECT_TRUE(result.ok());
  // value() is read only once ok() holds; otherwise null JSON is returned, and its lack of keys
  // fails the later comparisons too.
  return result.ok() ? result.value() : nlohmann::ordered_json();
}

// ordered_json iterates in insertion order, so this list shows the order in which the command
// wrote its keys.
std::vector<std::string> keys(const nlohmann::ordered_json& json) {
  std::vector<std::string> names;
  for (const auto& item : json.items()) names.push_back(item.key());
  return names;
}

TEST(NetprobeCommandsTest, AnswerWithKeysInTheirOrder) {
  LoopbackPeer peer([](Exchange& exchange) {
    // The body is drained first so that the upload's PUT is also answered properly; "hello"
    // supplies the 5 bytes counted by the download.
    if (exchange.read_body()) exchange.respond(200, {}, "hello");
  });

  auto rtt = run(commands::netprobe_rtt(peer.url("/")));
  EXPECT_EQ(keys(rtt), (std::vector<std::string>{"ok", "latencyMs", "dnsMs", "tcpMs", "tlsMs", "ttfbMs"}));
  EXPECT_EQ(rtt["ok"], true);

  auto down = run(commands::netprobe_download(peer.url("/"), 100));
  EXPECT_EQ(keys(down), (std::vector<std::string>{"ok", "bytes", "ms"}));
  EXPECT_EQ(down["bytes"], 5);

  auto up = run(commands::netprobe_upload(peer.url("/"), 7));
  // Only the 22 characters up to the opening quote of the next key are compared, because the
  // measured time differs from run to run.
  EXPECT_EQ(up.dump().substr(0, 22), R"({"ok":true,"bytes":7,")");
}

TEST(NetprobeCommandsTest, NetworkFailuresResolveInsteadOfRejecting) {
  auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  EXPECT_EQ(run(commands::netprobe_rtt(url))["ok"], false);
  EXPECT_EQ(run(commands::netprobe_download(url, 10)).dump(), R"({"ok":false,"bytes":0,"ms":0})");
  EXPECT_EQ(run(commands::netprobe_upload("not a url", 10)).dump(), R"({"ok":false,"bytes":0,"ms":0})");
}

}  // namespace
