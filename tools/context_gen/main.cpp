// tessaro-context-gen: the build-time generator of the application context.
//   tessaro-context-gen config --config-dir DIR --out FILE.cpp [--pubkey FILE_OR_BASE64] [--depfile FILE]
//                              [--dev-connect "SOURCE SOURCE…"]
//   tessaro-context-gen assets --dist DIR --name NAME --out FILE.cpp --blob FILE.bin [--extra DIR] [--depfile FILE]
//                              [--quality N]
#include <iostream>
#include <map>
#include <vector>

#include "asset_gen.hpp"
#include "config_gen.hpp"

namespace {

using tessaro::gen::GenError;

// Reads name and value pairs from argv[2] on, since argv[1] is the mode. The argument after a name
// is taken as its value even if it starts with "--", and a repeated option keeps its last value.
std::map<std::string, std::string> parse_options(int argc, char** argv, const std::set<std::string>& known) {
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (!known.contains(name)) throw GenError("unknown option " + name);
    if (i + 1 >= argc) throw GenError(name + " needs a value");
    options[name] = argv[i + 1];
  }
  return options;
}

// Only a missing option fails here; an empty value is returned as it stands.
std::string required(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) throw GenError(name + " is required");
  return it->second;
}

std::optional<std::string> optional(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace

// Blank-separated words of a build setting.
static std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, so no flush is needed after the loop: "a  b" gives "a" and
  // "b", and the empty run between the two spaces is dropped.
  for (char ch : text + " ") {
    if (ch == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
    } else {
      word += ch;
    }
  }
  return words;
}

int main(int argc, char** argv) {
  try {
    // With no arguments the mode is empty, matches neither branch and ends in the usage message.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "config") {
      auto o = parse_options(argc, argv, {"--config-dir", "--out", "--pubkey", "--depfile", "--dev-connect"});
      auto pubkey = optional(o, "--pubkey");
      if (pubkey && pubkey->empty()) pubkey.reset();  // an empty build setting means "the configured key"
      auto depfile = optional(o, "--depfile");
      // An absent --dev-connect becomes an empty string and so an empty source list.
      tessaro::gen::generate_config(
          {.config_dir = required(o, "--config-dir"),
           .pubkey_override = pubkey,
           .dev_connect_sources = split_words(optional(o, "--dev-connect").value_or("")),
           .out_cpp = required(o, "--out"),
           .depfile = depfile ? std::optional<std::filesystem::path>(*depfile) : std::nullopt});
    } else if (mode == "assets") {
      auto o = parse_options(argc, argv, {"--dist", "--extra", "--name", "--out", "--blob", "--depfile", "--quality"});
      auto extra = optional(o, "--extra");
      auto depfile = optional(o, "--depfile");
      auto quality = optional(o, "--quality");
      // Without --quality the value is 11. std::stoi throws on text that does not start with a
      // number, and the handler below reports that like any other error.
      tessaro::gen::generate_assets({.dist = required(o, "--dist"),
                                     .extra = extra ? std::optional<std::filesystem::path>(*extra) : std::nullopt,
                                     .name = required(o, "--name"),
                                     .out_cpp = required(o, "--out"),
                                     .out_blob = required(o, "--blob"),
                                     .depfile = depfile ? std::optional<std::filesystem::path>(*depfile) : std::nullopt,
                                     .quality = quality ? std::stoi(*quality) : 11});
    } else {
      std::cerr << "usage: tessaro-context-gen config|assets OPTIONS (see tools/context_gen/main.cpp)\n";
      return 2;
    }
  } catch (const std::exception& e) {
    // Failures while generating exit with 1, a wrong mode with 2, so a build tool sees a non-zero
    // status in both cases.
    std::cerr << "tessaro-context-gen: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
