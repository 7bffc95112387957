// Signatures made by Debian's minisign with throwaway keys, verified by our reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratch_files.hpp"
#include "updater/minisign.hpp"

namespace fs = std::filesystem;
using tessaro::updater::minisign::PublicKey;
namespace minisign = tessaro::updater::minisign;
using tessaro::test_support::read_file;
using tessaro::test_support::write_file;

namespace {

// Checks the minisign reader against signatures made by the real minisign command. The suite
// creates one directory with two key pairs and one package, and the tests share it through a
// static path. Each test signs that package through the command, parses a public key file and
// hands key, bytes and signature text to verify, which answers with the trusted comment or an
// error. Signing reuses one signature file, so its text is read back before the next signing
// replaces it.
class MinisignTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tessaro-minisign-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* name : {"a", "b"}) {
      auto cmd = "minisign -G -W -f -p " + (dir_ / (std::string(name) + ".pub")).string() + " -s " +
                 (dir_ / (std::string(name) + ".key")).string() + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << "minisign must be installed (scripts/setup)";
    }
    // The hex escape stands in its own literal because the E of ELF would otherwise be read as a
    // further hex digit. The length 19 is that byte plus the 18 of the text, so the file has 19 +
    // 4096 = 4115 bytes.
    write_file(dir_ / "package.bin", std::string("\x7f"
                                                 "ELF package bytes\n",
                                                 19) +
                                         std::string(4096, 'x'));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Signs package.bin with key `name`; `legacy` makes the "Ed" form instead of the prehashed "ED".
  static std::string sign(const char* name, bool legacy) {
    auto sig = dir_ / "package.bin.minisig";
    // Without the removal, a signing that fails would leave the signature of an earlier call to be
    // read as the new one.
    fs::remove(sig);
    auto cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " +
               (dir_ / (std::string(name) + ".key")).string() + " -m " + (dir_ / "package.bin").string() +
               " -t 'tessaro 0.5.0 linux-x86_64' > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(sig);
  }
  static std::vector<std::uint8_t> package() {
    auto s = read_file(dir_ / "package.bin");
    return {s.begin(), s.end()};
  }
  static PublicKey key(const char* name) {
    return PublicKey::from_file_text(read_file(dir_ / (std::string(name) + ".pub"))).release_value();
  }

  static fs::path dir_;
};
fs::path MinisignTest::dir_;

// Flips one bit of the base64 text on line `line` (0-based), keeping it valid base64.
std::string tamper_line(const std::string& sig, int line, std::size_t column) {
  std::vector<std::string> lines;
  std::stringstream ss(sig);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  auto& target = lines.at(static_cast<std::size_t>(line));
  // A becomes B and any other character becomes A, so the text differs in every case while its
  // length and alphabet stay valid. Column 30 holds bits 180 to 185, in bytes 22 and 23, past the
  // 10 bytes of algorithm and key id.
  target[column] = target[column] == 'A' ? 'B' : 'A';
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST_F(MinisignTest, BothSignatureFormsVerify) {
  auto pkg = package();
  for (bool legacy : {false, true}) {
    auto comment = minisign::verify(key("a"), pkg, sign("a", legacy));
    ASSERT_TRUE(comment.ok()) << comment.error().text();
    EXPECT_EQ(comment.value(), "tessaro 0.5.0 linux-x86_64") << "the trusted comment, which the caller checks";
  }
}

TEST_F(MinisignTest, PublicKeyFromBase64OfTheWholeFile) {
  std::string file = read_file(dir_ / "a.pub");
  std::string b64;
  {
    // base64 via the openssl CLI, single line, as the configuration stores it.
    auto out = dir_ / "a.pub.b64";
    auto cmd = "openssl base64 -A -in " + (dir_ / "a.pub").string() + " -out " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    b64 = read_file(out);
  }
  auto parsed = PublicKey::from_base64_file(b64);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed.value().key, key("a").key);
  EXPECT_TRUE(minisign::verify(parsed.value(), package(), sign("a", false)).ok());
}

TEST_F(MinisignTest, TamperedInputsAreRefusedNamingTheSignature) {
  auto pkg = package();
  auto good = sign("a", false);
  auto flipped_package = pkg;
  // Offset 100 is past the 19 leading bytes, in the run of x: 0x78 becomes 0x79 and the length
  // stays the same.
  flipped_package[100] ^= 0x01;

  std::string comment_changed = good;
  comment_changed.replace(comment_changed.find("tessaro 0.5.0"), 13, "tessaro 9.9.9");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    std::string signature;
    PublicKey key;
  };
  const Case cases[] = {
      {"flipped package bit", flipped_package, good, key("a")},
      {"flipped signature bit", pkg, tamper_line(good, 1, 30), key("a")},
      {"trusted comment changed", pkg, comment_changed, key("a")},
      {"flipped global signature bit", pkg, tamper_line(good, 3, 20), key("a")},
      {"signed by another key", pkg, sign("b", false), key("a")},
      {"not a signature", pkg, "hello\n", key("a")},
  };
  for (const auto& c : cases) {
    auto result = minisign::verify(c.key, c.message, c.signature);
    ASSERT_FALSE(result.ok()) << c.name;
    // The word matters beyond this test: classify_update_error turns a text containing it into the
    // verification message.
    EXPECT_NE(result.error().text().find("signature"), std::string::npos) << c.name << ": " << result.error().text();
  }
}
