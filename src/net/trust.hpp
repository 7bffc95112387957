// Trust anchors of the program's own TLS clients. Fixed when the program is built: no environment
// variable changes them at run time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct x509_store_st;  // OpenSSL's X509_STORE, kept out of this header

namespace tessaro::net {

enum class Trust {
  BuiltInRoots,  // Debian's CA bundle embedded at build time (+ the development CA in development builds)
  SystemStore,   // OpenSSL's compiled-in default CA file and folder (+ the development CA likewise)
};

// The built-in roots as PEM text: the embedded bundle, followed by the development CA in development
// builds.
std::string_view built_in_roots_pem();
// The development CA as PEM text; empty in release builds (and in a development build made without one).
std::string_view development_ca_pem();
// OpenSSL's compiled-in default CA file and folder (the environment variables that OpenSSL would
// otherwise consult are ignored on purpose).
std::string system_ca_file();
std::string system_ca_folder();

// Adds every certificate of `pem` to `store`; returns how many were added (a certificate the store
// already holds counts as added).
std::size_t add_pem_certificates(x509_store_st* store, std::string_view pem);
// Fills `store` with the trust anchors of `trust`. False when nothing could be loaded.
bool load_trust(x509_store_st* store, Trust trust);

}  // namespace tessaro::net
