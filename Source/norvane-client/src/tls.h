// TLS for server connections: certificate fingerprints, pinned and certificate-authority configurations,
// explaining failed handshakes, and the certificate probe.
#pragma once

#include "async.h"
#include "store/trust_policy.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvane::transport {
struct Failure;
}

namespace norvane::tls {

// SHA-256 of the certificate's DER bytes as 32 upper-case hex pairs joined by ":".
std::string fingerprint(std::span<const unsigned char> der);
// Two fingerprint texts match when equal ignoring ASCII letter case.
bool fingerprints_match(std::string_view a, std::string_view b);

using store::TrustPolicy;

// What one request's own handshake presented.
class Handshake {
 public:
  void record(std::string fp) {
    std::lock_guard lock(m_);
    fp_ = std::move(fp);
  }
  std::optional<std::string> presented() const {
    std::lock_guard lock(m_);
    return fp_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> fp_;
};

// A replaceable end-entity certificate check. Handshake signatures are still checked by the library
// against the presented certificate's key.
class CertificateCheck {
 public:
  virtual ~CertificateCheck() = default;
  virtual bool verify_server_cert(std::span<const unsigned char> der) = 0;
};

// A lock-guarded optional text shared between a verifier and its bundle.
struct SeenSlot {
  void put(std::string fp) {
    std::lock_guard lock(m);
    value = std::move(fp);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(m);
    return value;
  }
  mutable std::mutex m;
  std::optional<std::string> value;
};

// The pinned check: accepts exactly the certificate whose fingerprint matches `expected`.
class Verifier final : public CertificateCheck {
 public:
  Verifier(std::string expected, std::shared_ptr<SeenSlot> seen)
      : expected_(std::move(expected)), seen_(std::move(seen)) {}
  bool verify_server_cert(std::span<const unsigned char> der) override;

 private:
  std::string expected_;
  std::shared_ptr<SeenSlot> seen_;
};

// The TLS record of one connection bundle.
struct SeenCertificate {
  std::optional<std::string> pinned;
  bool ca_mode = false;
  std::shared_ptr<SeenSlot> seen;
};

// A TLS client configuration: TLS 1.3 and 1.2, no client certificate, the ALPN list, and the server
// certificate check (absent: the standard certificate-authority check).
struct Config {
  std::shared_ptr<CertificateCheck> check;
  std::vector<std::string> alpn;
  bool offers_h2() const;
};

Config pinned_config(std::shared_ptr<CertificateCheck> check);
Config ca_config();
Config finish_config(Config c);

struct ConfigAndRecord {
  Config config;
  std::shared_ptr<SeenCertificate> record;
};
// For Pin and Ca: the configuration and a new record sharing its slot; for Plain and Unknown: nothing.
std::optional<ConfigAndRecord> config_for_trust(const TrustPolicy& policy);

struct IdentityChanged {
  std::string expected;
  std::string presented;
};
struct NotVouched {
  std::string message;
};
struct Unexplained {
  std::string message;
};
using Explanation = std::variant<IdentityChanged, NotVouched, Unexplained>;

// Whether a failed send is a trust problem. A changed identity is reported only when the failing
// request's own handshake presented a certificate other than the pinned one.
Explanation explain_failure(const SeenCertificate& seen, const transport::Failure& failure);

// The certificate-authority file used for the standard check: empty for the system's roots.
std::string ca_file();
// Replaces the roots of the standard check with the certificates in a file; for tests only.
void set_ca_file_for_testing(std::string path);

// Installs the configuration's certificate check on a library TLS context (an `SSL_CTX*`), recording the
// presented certificate in `handshake`; the check alone decides whether the handshake goes on. False when
// it can't be installed.
bool prepare_context(void* ssl_ctx, const Config& config, std::shared_ptr<Handshake> handshake);

struct ProbeReport {
  std::string fingerprint;
  std::string subject;
  std::string not_before;
  std::string not_after;
  bool trusted = false;
};

// Connects without trusting the server, and reports the certificate it presented.
async::Task<std::expected<ProbeReport, std::string>> probe_server(std::string origin, bool skip_ca_check);

// Text forms of a DER certificate's subject and validity, as the probe reports them.
struct CertificateText {
  std::string subject;
  std::string not_before;
  std::string not_after;
};
std::expected<CertificateText, std::string> describe_certificate(std::span<const unsigned char> der);

}  // namespace norvane::tls
