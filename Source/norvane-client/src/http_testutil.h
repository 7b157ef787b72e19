// Test fixtures for the connection code: certificates made on the fly and a small local HTTP(S)
// server whose handlers each test writes itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tls.h"

namespace norvane::testing {

inline tls::TrustPolicy plain_policy() {
  return {tls::TrustPolicy::Kind::Plain, {}};
}
inline tls::TrustPolicy ca_policy() {
  return {tls::TrustPolicy::Kind::Ca, {}};
}
inline tls::TrustPolicy pin_policy(std::string fp) {
  return {tls::TrustPolicy::Kind::Pin, std::move(fp)};
}
inline tls::TrustPolicy unknown_policy() {
  return {tls::TrustPolicy::Kind::Unknown, {}};
}

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<unsigned char> der;
  std::string fingerprint;
};

// A certificate (by default for 127.0.0.1 and localhost): self-signed, or issued by `ca` when given.
struct CertOptions {
  const TestCert* ca = nullptr;
  bool is_ca = false;
  std::string san = "IP:127.0.0.1,DNS:localhost";
  // Validity as seconds from now.
  long not_before = -3600;
  long not_after = 3600L * 24 * 30;
};
TestCert make_cert(const std::string& common_name, const CertOptions& options = {});

// A loopback server on a free port; `tls` serves HTTPS with the given certificate.
class LocalServer {
 public:
  explicit LocalServer(const TestCert* tls = nullptr);
  ~LocalServer();
  httplib::Server& routes();
  void start();
  std::string origin() const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread* thread_ = nullptr;
};

}  // namespace norvane::testing
