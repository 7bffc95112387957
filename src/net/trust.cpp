/*
 * Fills an OpenSSL certificate store from PEM text linked into the program, or from that plus
 * OpenSSL's default locations. load_trust picks the source and passes embedded text through
 * add_pem_certificates, whose count tells it whether anything arrived. The embedded texts are
 * views between pairs of linker symbols, so they stay valid for the whole run.
 */
#include "net/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

extern "C" {
extern const char tessaro_built_in_roots_start[];
extern const char tessaro_built_in_roots_end[];
extern const char tessaro_development_ca_start[];
extern const char tessaro_development_ca_end[];
}

namespace tessaro::net {

std::string_view built_in_roots_pem() {
  return {tessaro_built_in_roots_start,
          static_cast<std::size_t>(tessaro_built_in_roots_end - tessaro_built_in_roots_start)};
}

std::string_view development_ca_pem() {
  return {tessaro_development_ca_start,
          static_cast<std::size_t>(tessaro_development_ca_end - tessaro_development_ca_start)};
}

std::string system_ca_file() { return X509_get_default_cert_file(); }
std::string system_ca_folder() { return X509_get_default_cert_dir(); }

std::size_t add_pem_certificates(x509_store_st* store, std::string_view pem) {
  if (pem.empty()) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  std::size_t added = 0;
  // The loop ends at the first read that yields no certificate; those added before it stay in the
  // store.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store takes its own reference, so this one is released whether or not the certificate
    // was added.
    X509_free(cert);
  }
  // NOTE: reading stops with "no start line" at the end of the text; that is not an error to keep.
  ERR_clear_error();
  return added;
}

bool load_trust(x509_store_st* store, Trust trust) {
  if (trust == Trust::BuiltInRoots) return add_pem_certificates(store, built_in_roots_pem()) > 0;
  bool any = add_pem_certificates(store, development_ca_pem()) > 0;
  if (X509_STORE_load_file(store, system_ca_file().c_str()) == 1) any = true;
  if (X509_STORE_load_path(store, system_ca_folder().c_str()) == 1) any = true;
  ERR_clear_error();
  return any;
}

}  // namespace tessaro::net
