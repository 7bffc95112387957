// A throwaway certificate authority made at test time, and server certificates issued by it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tessaro::test {

struct TestCertificate {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for the given names ("localhost") and addresses ("127.0.0.1", "::1").
  TestCertificate issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace tessaro::test
