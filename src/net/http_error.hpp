// The HTTP client's error: what failed, the chain of causes, and the address with its credentials removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::net {

struct HttpError {
  // NOTE: curl's result code (CURLcode). Failures found before sending use the matching code too (e.g.
  // 1 for a scheme other than http/https, 3 for a malformed address, 26 for an unreadable body file);
  // 0 only when building the client failed.
  int code = 0;
  // The client's own description: "error sending request" (no complete answer head), "error reading
  // response body" (after the head), "error building request" (refused before sending), or the size
  // limit text of `body_too_large`.
  std::string message;
  // Underlying causes, outermost first (curl's error buffer, the TLS library's reason, the OS error).
  std::vector<std::string> causes;
  // The client reports the failure as a time-out (connect or transfer).
  bool timed_out = false;
  // The transfer was stopped by the client's shutdown; not a network failure. (A caller that cancels its
  // own await gets operation_aborted thrown instead.)
  bool cancelled = false;
  // The answer's body was longer than the limit given to send(); not a network failure.
  bool body_too_large = false;
  // The request address with user-info, query and fragment removed: presigned URLs are credentials.
  std::string url;

  // The raw display text: message, redacted address and the causes, e.g.
  // "error sending request for url (https://host/path): Connection reset by peer".
  std::string display() const;
  // The display text and every cause in lower case, for classifying the failure by its words.
  std::string search_text() const;
};

// The address without user-info, query and fragment ("https://user:pw@h/p?X-Sig=1" -> "https://h/p"), read
// by curl's own parser, so every form curl accepts is covered. Text that is no address loses its query,
// fragment and everything up to its last '@'.
std::string redact_url(std::string_view url);

}  // namespace tessaro::net
