#include "net/http_error.hpp"

#include <algorithm>
#include <cctype>

namespace tessaro::net {

std::string HttpError::display() const {
  std::string text = message.empty() ? "http request failed" : message;
  if (!url.empty()) text += " for url (" + url + ")";
  for (const auto& cause : causes) {
    if (cause.empty()) continue;
    text += ": ";
    text += cause;
  }
  return text;
}

std::string HttpError::search_text() const {
  std::string text = display();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string redact_url(std::string_view url) {
  // Query and fragment go first: they may contain '@' or '/' of their own.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find('/', authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  std::string out(url.substr(0, authority_start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  out += url.substr(authority_end);
  return out;
}

}  // namespace tessaro::net
