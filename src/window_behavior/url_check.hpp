// Whether a text parses as an absolute URL by the WHATWG URL Standard's basic URL parser (no base URL).
// Only the parser's failures count; its validation errors (a missing "//" after "http:", a stray "%") do not.
#pragma once

#include <string_view>

namespace tessaro::window_behavior {

bool is_absolute_url(std::string_view text);

}  // namespace tessaro::window_behavior
