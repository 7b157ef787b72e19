// Test harness for norvane-testserver: starts the server binary on a temporary data folder, reads
// its address line, talks to its API and control endpoint, and stops it. Also makes TLS
// certificates at test time (a self-signed one, or a test authority and leaves it signs).
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testserver::harness {

// ---- certificates ----

struct CertificateOptions {
  std::vector<std::string> hosts{"127.0.0.1", "localhost"};  // IP addresses and DNS names
  std::string common_name = "Norvane Test Server";
  std::string organization = "Norvane Tests";
  bool expired = false;  // valid dates lie in the past
};

struct Certificate {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
  std::string fingerprint;     // SHA-256 of the DER bytes, "AB:CD:..." (95 characters)
};

// A self-signed certificate (NAME.crt, NAME.key in DIR).
std::expected<Certificate, std::string> make_self_signed(const std::filesystem::path& dir, const std::string& name,
                                                         const CertificateOptions& options = {});

// A test certificate authority that can sign leaf certificates.
class Authority {
 public:
  static std::expected<Authority, std::string> make(const std::filesystem::path& dir, const std::string& name);
  const Certificate& certificate() const { return ca_; }
  std::expected<Certificate, std::string> issue(const std::filesystem::path& dir, const std::string& name,
                                                const CertificateOptions& options = {}) const;

 private:
  Certificate ca_;
};

// ---- talking HTTP ----

struct Answer {
  int status = 0;     // 0: no answer (connection failed or dropped)
  std::string error;  // the transport error when status is 0
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& name) const;
  nlohmann::json json() const;  // discarded value when the body is not JSON
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to ORIGIN (http:// or https://). HTTPS trusts `ca_file` (or no certificate check when empty).
Answer http_request(const std::string& origin, const std::string& method, const std::string& target,
                    const std::string& body = "", const Headers& headers = {}, const std::string& ca_file = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// ---- the request record ----

// The value of a recorded request's header NAME (the first of that name, in any letter case): the
// record keeps headers as [name, value] pairs in arrival order, names as sent. None when absent.
std::optional<std::string> recorded_header(const nlohmann::json& record, std::string_view name);
inline bool has_recorded_header(const nlohmann::json& record, std::string_view name) {
  return recorded_header(record, name).has_value();
}

// ---- the server process ----

struct Options {
  std::filesystem::path data_dir;          // empty: a fresh temporary folder, removed when the server object goes
  bool tls = false;                        // serve HTTPS with a self-signed certificate made for this run
  std::optional<Certificate> certificate;  // or with this one
  std::string setup_code;                  // empty: the server makes one
  std::vector<std::string> extra_args;
};

class TestServer {
 public:
  static std::expected<std::unique_ptr<TestServer>, std::string> start(Options options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Stops with SIGTERM and waits; an error when it does not exit cleanly.
  std::expected<void, std::string> stop();
  // Ends the server at once with SIGKILL, as a crash would; restart() starts it again. Its ports stay
  // held until then.
  void kill();
  // Stops and starts again on the same data folder and the same ports. The ports are held from the moment
  // the server ends until it listens again, so that no other server or connection takes one meanwhile.
  std::expected<void, std::string> restart();
  bool running() const { return pid_ > 0; }
  // The server's process id (for what the system tells of it), -1 when it isn't running.
  pid_t pid() const { return pid_; }

  const std::string& http_origin() const { return http_; }
  const std::string& https_origin() const { return https_; }  // "" without TLS
  const std::string& storage_origin() const { return storage_; }
  const std::string& storage_https_origin() const { return storage_https_; }
  const std::string& setup_code() const { return setup_code_; }
  const std::string& control_token() const { return control_token_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::optional<Certificate>& certificate() const { return certificate_; }
  // With TLS: the test authority behind the HTTPS storage listener's certificate (a client trusts
  // its `cert` file to fetch from HTTPS storage).
  const std::optional<Certificate>& storage_authority() const { return storage_authority_; }
  const nlohmann::json& address_line() const { return address_line_; }

  // An API request as the client sends it: X-Norvane-Client 0.5.1, a JSON body unless `body` is
  // null (then no body at all), the bearer token when given. Over HTTPS when `https` is true.
  Answer api(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
             const std::string& token = "", bool https = false) const;
  // A raw request to the plain API listener.
  Answer raw(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& headers = {}) const;
  // The control endpoint (/_control/...).
  Answer control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;

  // Control shortcuts; each answers the control endpoint's JSON (or an error text).
  std::expected<nlohmann::json, std::string> add_fault(const nlohmann::json& fault) const;
  std::expected<void, std::string> clear_faults() const;
  std::expected<nlohmann::json, std::string> requests(std::uint64_t since = 0) const;  // the list
  std::expected<void, std::string> advance_clock(std::chrono::seconds by) const;
  // Stops the server's clock: from then on only advance_clock moves it.
  std::expected<void, std::string> freeze_clock() const;
  std::expected<nlohmann::json, std::string> settings(const nlohmann::json& changes) const;
  std::expected<nlohmann::json, std::string> seed_account(const std::string& handle, const std::string& password,
                                                          const std::string& role = "member") const;
  std::expected<nlohmann::json, std::string> seed_project(const std::string& name,
                                                          const std::vector<std::string>& members = {}) const;

  // Sets up the first administrator through /api/setup and answers the SessionResponse.
  std::expected<nlohmann::json, std::string> setup_admin(const std::string& handle, const std::string& password,
                                                         const std::string& device_id = "device-admin") const;
  // Signs in through /api/login and answers the SessionResponse.
  std::expected<nlohmann::json, std::string> login(const std::string& handle, const std::string& password,
                                                   const std::string& device_id, bool remember = false) const;

 private:
  TestServer() = default;
  std::expected<void, std::string> launch(const std::vector<std::string>& extra);
  void close_input();
  // Binds a socket (never listening) to each of the server's ports; release_ports() lets them go.
  void hold_ports();
  void release_ports();

  Options options_;
  std::filesystem::path data_dir_;
  bool own_dir_ = false;
  std::optional<Certificate> certificate_;
  std::optional<Certificate> storage_authority_, storage_certificate_;
  pid_t pid_ = -1;
  int input_ = -1;               // the write end of the server's input
  std::vector<int> held_ports_;  // sockets bound to the ports between an end and the next start
  nlohmann::json address_line_;
  std::string http_, https_, storage_, storage_https_, setup_code_, control_token_, fingerprint_;
};

// A fresh temporary folder (mkdtemp under $TMPDIR or /tmp).
std::filesystem::path make_temp_dir(const std::string& prefix = "norvane-ts-");

}  // namespace testserver::harness
