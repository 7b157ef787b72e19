// Test fixtures for the connection code: certificates made on the fly and a small local HTTP(S)
// server whose handlers each test writes itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The system's library is built with these; the header must agree.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

namespace norvane::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<unsigned char> der;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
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
