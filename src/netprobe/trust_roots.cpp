#include "netprobe/trust_roots.hpp"

#include <fstream>
#include <sstream>

namespace tessaro::netprobe {
namespace {

// NOTE: Debian's ca-certificates bundle, read where the package installs it; to be replaced by the roots
// the HTTP client embeds at build time, so that both trust exactly the same set.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

Result<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return AppError::io(std::string("cannot open ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return AppError::io(std::string("cannot read ") + path);
  return text.str();
}

}  // namespace

Result<std::string> built_in_trust_pem() {
  std::string pem = TRY(read_text(kSystemBundle));
#ifdef TESSARO_DEV_CA
  // Development builds also trust the stand-in service's CA, named at build time.
  if (auto dev = read_text(TESSARO_DEV_CA); dev.ok()) pem += "\n" + dev.value();
#endif
  return pem;
}

}  // namespace tessaro::netprobe
