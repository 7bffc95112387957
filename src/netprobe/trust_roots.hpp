// The trust anchors of the probe's own TLS (the HTTP clients carry theirs inside the HTTP client).
#pragma once

#include <string>

#include "error/result.hpp"

namespace tessaro::netprobe {

// PEM text of the built-in root certificate authorities, followed by the development CA in development
// builds. Fails when the roots cannot be read.
Result<std::string> built_in_trust_pem();

}  // namespace tessaro::netprobe
