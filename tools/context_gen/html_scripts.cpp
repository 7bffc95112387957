/*
 * Scans a page once from left to right and collects the text of its script elements without
 * building a document tree. At each position the scan first jumps over a comment, then tests for a
 * script start tag. read_attributes walks that tag to its '>' and reports a src attribute, and
 * find_ci then looks for the end tag. Positions are offsets into the one view, and npos means the
 * text ran out.
 */
#include "html_scripts.hpp"

#include <cctype>

namespace tessaro::gen {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only `text` is lowered, so `word` must be given in lower case. `at` must not exceed text.size(),
// or the unsigned subtraction wraps.
bool starts_with_ci(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

size_t find_ci(std::string_view text, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= text.size(); ++i)
    if (starts_with_ci(text, i, word)) return i;
  return std::string_view::npos;
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, so "a\r\nb" becomes "a\nb" with one line break, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads the attributes of a start tag from `at` (just after the tag name) to its '>'. Returns the
// position after the '>' (npos for an unterminated tag) and whether a src attribute is present.
size_t read_attributes(std::string_view html, size_t at, bool& has_src) {
  has_src = false;
  size_t i = at;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') return i + 1;
    size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    // The length test keeps longer names such as "srcset" from counting as src.
    bool is_src = i - name_start == 3 && starts_with_ci(html, name_start, "src");
    if (is_src) has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // A quoted value is skipped up to its matching quote, so a '>' inside it does not end the
        // tag.
        size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (starts_with_ci(html, i, "<script") && i + 7 < html.size() &&
        (is_space(html[i + 7]) || html[i + 7] == '>' || html[i + 7] == '/')) {
      bool has_src = false;
      size_t content = read_attributes(html, i + 7, has_src);
      if (content == std::string_view::npos) break;
      // The element ends at "</script" followed by a space, "/" or ">" (not "</scripts").
      size_t end = content;
      while ((end = find_ci(html, "</script", end)) != std::string_view::npos &&
             !(end + 8 >= html.size() || is_space(html[end + 8]) || html[end + 8] == '/' || html[end + 8] == '>'))
        end += 8;
      // Without an end tag the script runs to the end of the page.
      if (end == std::string_view::npos) end = html.size();
      if (!has_src) scripts.push_back(normalise_newlines(html.substr(content, end - content)));
      // Resumes at the "</script" itself, which cannot match "<script", so the scan just steps
      // past it.
      i = end;
      continue;
    }
    ++i;
  }
  return scripts;
}

}  // namespace tessaro::gen
