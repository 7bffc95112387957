#include "net/http_error.hpp"

#include <algorithm>
#include <cctype>

#include "net/url.hpp"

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
  // The query and fragment go whatever curl makes of the rest: they may hold an '@' or a '/' of their own.
  const auto before_query = url.substr(0, url.find_first_of("?#"));
  auto parsed = parse_url(url);
  if (!parsed) {
    // NOTE: where curl finds no address, no user-info can be told apart either: all up to the last '@' goes.
    const auto at = before_query.rfind('@');
    return std::string(at == std::string_view::npos ? before_query : before_query.substr(at + 1));
  }
  // Built from the parts curl reads, so a user-info goes however the address writes it ("https:/u:p@h").
  std::string out = parsed->scheme + "://" + parsed->host;
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  // curl reads an empty path as "/"; the record keeps an address without one as it was written.
  if (parsed->path != "/" || before_query.ends_with('/')) out += parsed->path;
  return out;
}

}  // namespace tessaro::net
