// A certificate authority for tests: a throwaway one made at test time (or an existing one loaded from
// PEM, such as the development CA), and server certificates issued by it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::test_support {

struct ServerCertificate {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key
};

class TestCa {
 public:
  TestCa();  // a new throwaway CA; throws std::runtime_error when OpenSSL fails
  // An existing CA from its certificate and private key; none when either does not parse.
  static std::optional<TestCa> from_pem(const std::string& cert_pem, const std::string& key_pem);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for the given names ("localhost") and addresses ("127.0.0.1", "::1").
  ServerCertificate issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;
  // A server certificate for localhost, 127.0.0.1 and ::1.
  ServerCertificate issue_loopback() const { return issue({"localhost"}, {"127.0.0.1", "::1"}); }

 private:
  struct Keys;
  explicit TestCa(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace tessaro::test_support
