// The policy header of a served page: the configured policy plus the script directive built per response.
#include <algorithm>
#include <cctype>

#include "context/app_context.hpp"

namespace tessaro::context {
namespace {

// One directive of the policy, in two forms: the configured text and its parsed parts. The text is
// emitted until a source is added.
struct Directive {
  std::string name;     // lower case
  std::string written;  // the text as configured, kept for untouched directives
  std::vector<std::string> sources;
  bool changed = false;

  // A source already present leaves the directive unmarked, so its configured spelling survives.
  // The match is exact, including case.
  void add(std::string_view source) {
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) return;
    sources.emplace_back(source);
    changed = true;
  }
  // Rebuilding normalises the directive: "Img-Src  a" with b added becomes "img-src a b".
  std::string text() const {
    if (!changed) return written;
    std::string out = name;
    for (const auto& s : sources) out += " " + s;
    return out;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of whitespace produce no empty tokens. Text that is not blank therefore yields at least
// one, which parse_policy needs for front().
std::vector<std::string> split_tokens(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  size_t start = 0;
  // For "a; b;" start takes the values 0, 2 and 5; the last piece is empty and skipped, and start
  // = 6 ends the loop.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto text = trim(policy.substr(start, end - start));
    if (!text.empty()) {
      auto tokens = split_tokens(text);
      Directive d;
      d.name = tokens.front();
      std::transform(d.name.begin(), d.name.end(), d.name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      d.written = std::string(text);
      d.sources.assign(tokens.begin() + 1, tokens.end());
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// Parses the configured policy, extends it in place and joins it again in its original order. From
// "default-src 'self'", nonce abc and no hashes comes "default-src 'self'; script-src 'self'
// 'nonce-abc'".
std::string policy_for_page(const AppContext& context, std::string_view key, std::span<const std::string> nonces,
                            std::string_view extra_media_origin) {
  const auto& exempt = context.config.security.exempt_directives;
  // Parsed names are lower case, so an exempt entry matches only if it is written in lower case.
  auto is_exempt = [&](const std::string& name) {
    return std::find(exempt.begin(), exempt.end(), name) != exempt.end();
  };
  auto directives = parse_policy(context.config.security.csp);
  // Returns the first directive of that name, the one browsers honour when a name is repeated. The
  // pointer is valid only until directives grows.
  auto find = [&](std::string_view name) -> Directive* {
    for (auto& d : directives)
      if (d.name == name) return &d;
    return nullptr;
  };

  if (!is_exempt("script-src")) {
    Directive* script = find("script-src");
    if (!script) {
      directives.push_back(Directive{.name = "script-src", .written = "script-src", .changed = true});
      // Taken after push_back, which may move the elements.
      script = &directives.back();
    }
    script->add("'self'");
    for (const auto& nonce : nonces) script->add("'nonce-" + nonce + "'");
    if (context.assets)
      for (const auto& hash : context.assets->script_hashes(key)) script->add(hash);
  }
  // Only where the policy already names these directives: creating one would narrow what default-src allows.
  if (!extra_media_origin.empty())
    for (std::string_view name : {"img-src", "media-src"})
      if (Directive* d = find(name); d && !is_exempt(d->name)) d->add(extra_media_origin);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.text();
  }
  return out;
}

}  // namespace tessaro::context
