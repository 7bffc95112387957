// The HTTP client's error: what failed, the chain of causes, and the address with its credentials removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::net {

struct HttpError {
  // NOTE: curl's result code (0 when the failure did not come from a transfer, e.g. building the client).
  int code = 0;
  // The client's own description of the failure, e.g. "error sending request".
  std::string message;
  // Underlying causes, outermost first (curl's error buffer, the TLS library's reason, the OS error).
  std::vector<std::string> causes;
  // The client reports the failure as a time-out (connect or transfer).
  bool timed_out = false;
  // The request was abandoned by its caller (cancel signal, removal); not a network failure.
  bool cancelled = false;
  // The request address with user-info, query and fragment removed: presigned URLs are credentials.
  std::string url;

  // The raw display text: message, redacted address and the causes, e.g.
  // "error sending request for url (https://host/path): Connection reset by peer".
  std::string display() const;
  // The display text and every cause in lower case, for classifying the failure by its words.
  std::string search_text() const;
};

// The address without user-info, query and fragment ("https://user:pw@h/p?X-Sig=1" -> "https://h/p").
std::string redact_url(std::string_view url);

}  // namespace tessaro::net
