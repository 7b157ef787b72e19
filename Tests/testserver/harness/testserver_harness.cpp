/*
 * Runs a real server process for tests and speaks HTTP to it. TestServer::start() prepares the
 * data folder and any certificates, then launch() spawns the binary and reads one JSON line from
 * its output, which supplies the origins, setup code and control token that later requests use.
 * The process id, the input pipe and the held port sockets are shared state: stop(), kill() and
 * restart() must keep them in step, and the destructor releases whatever is left. Failures come
 * back as std::expected errors or as an Answer with status 0.
 */
#include "testserver_harness.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

// Handed to posix_spawn in launch(), so the server inherits the test's environment.
extern char** environ;

namespace testserver::harness {

namespace {

// Hashes the DER form with SHA-256 and writes each byte as two upper-case digits with colons
// between: byte 0xAB becomes "AB", and 32 bytes give 64 digits plus 31 colons, 95 characters.
// Gives an empty string when the certificate cannot be encoded.
std::string fingerprint_of(X509* cert) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, which is why it is
  // released with OPENSSL_free below.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), digest, &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out += ':';
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Key and Cert own their OpenSSL object and free it on every return path; a null pointer is fine.
// Don't copy them, since both copies would free the same object.
struct Key {
  EVP_PKEY* p = nullptr;
  ~Key() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* p = nullptr;
  ~Cert() { X509_free(p); }
};

// Adds one extension from its text form. The context matters: "hash" is worked out from the
// subject's public key and "keyid" from the issuer's key identifier, so both must be in place
// before the call.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes a key and a certificate signed by (issuer_cert, issuer_key), or self-signed when null.
std::expected<Certificate, std::string> make_cert(const std::filesystem::path& dir, const std::string& name,
                                                  const CertificateOptions& options, bool is_ca, X509* issuer_cert,
                                                  EVP_PKEY* issuer_key) {
  // The error is not looked at here: a folder that could not be made shows up as "cannot write"
  // when the files are opened.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Key key;
  key.p = EVP_EC_gen("P-256");
  if (!key.p) return std::unexpected("cannot make a key");
  Cert cert;
  cert.p = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.p, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes, as DER puts a zero byte before a
  // positive number whose top bit is set. For example, 0xF3 becomes 0x73.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.p));
  BN_free(bn);
  long day = 24 * 3600;
  // An expired certificate was valid from 30 days ago until yesterday. A current one starts a day
  // back, so a clock that runs slightly behind still accepts it.
  if (options.expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.p), -30 * day);
    X509_gmtime_adj(X509_getm_notAfter(cert.p), -1 * day);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.p), -1 * day);
    X509_gmtime_adj(X509_getm_notAfter(cert.p), 365 * day);
  }
  // The key must be set before the extensions, because the subject key identifier is a hash of it.
  X509_set_pubkey(cert.p, key.p);
  X509_NAME* subject = X509_get_subject_name(cert.p);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.organization.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself. Its subject must therefore be filled in by
  // now, or the copied issuer name would be empty.
  X509* issuer = issuer_cert ? issuer_cert : cert.p;
  X509_set_issuer_name(cert.p, X509_get_subject_name(issuer));
  bool ok = add_ext(cert.p, issuer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            add_ext(cert.p, cert.p, NID_subject_key_identifier, "hash") &&
            add_ext(cert.p, issuer, NID_key_usage,
                    is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // "keyid:always" fails if the issuer has no subject key identifier; the authority has one
  // because make_cert adds it to every certificate. A self-signed certificate skips this.
  if (ok && issuer_cert) ok = add_ext(cert.p, issuer, NID_authority_key_identifier, "keyid:always");
  if (ok && !is_ca) {
    ok = add_ext(cert.p, issuer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& h : options.hosts) {
      bool ip = !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
      if (h.find(':') != std::string::npos) ip = true;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + h;
    }
    if (ok && !san.empty()) ok = add_ext(cert.p, issuer, NID_subject_alt_name, san);
  }
  if (!ok) return std::unexpected("cannot add the certificate's extensions");
  // Signing comes last because the signature covers every field set above. The result is the
  // signature's length, so zero or less is a failure.
  if (X509_sign(cert.p, issuer_key ? issuer_key : key.p, EVP_sha256()) <= 0) {
    return std::unexpected("cannot sign the certificate");
  }
  Certificate out{dir / (name + ".crt"), dir / (name + ".key"), fingerprint_of(cert.p)};
  FILE* cf = std::fopen(out.cert.c_str(), "wb");
  if (!cf) return std::unexpected("cannot write " + out.cert.string());
  PEM_write_X509(cf, cert.p);
  std::fclose(cf);
  // Opened by descriptor so that a new key file is readable by its owner alone from the start. The
  // mode applies only on creation; an existing file keeps the one it has.
  int kfd = ::open(out.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FILE* kf = kfd >= 0 ? fdopen(kfd, "wb") : nullptr;
  if (!kf) return std::unexpected("cannot write " + out.key.string());
  PEM_write_PrivateKey(kf, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(kf);
  return out;
}

// Works with any OpenSSL PEM reader of this shape. Null means the file could not be opened or
// parsed; otherwise the caller owns the object.
template <class T>
T* read_pem(const std::filesystem::path& path, T* (*reader)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  T* value = reader(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return value;
}

// Turns three kinds of failure into error texts: no answer, a status outside 200 to 299, and a
// body that isn't JSON. An empty body counts as not JSON, even with a 2xx status.
std::expected<nlohmann::json, std::string> json_of(const Answer& a) {
  if (a.status == 0) return std::unexpected("no answer: " + a.error);
  if (a.status < 200 || a.status > 299) return std::unexpected("HTTP " + std::to_string(a.status) + ": " + a.body);
  auto j = a.json();
  if (j.is_discarded()) return std::unexpected("not JSON: " + a.body);
  return j;
}

}  // namespace

std::expected<Certificate, std::string> make_self_signed(const std::filesystem::path& dir, const std::string& name,
                                                         const CertificateOptions& options) {
  return make_cert(dir, name, options, false, nullptr, nullptr);
}

std::expected<Authority, std::string> Authority::make(const std::filesystem::path& dir, const std::string& name) {
  // The default hosts stay in the options but have no effect, since make_cert writes host names
  // only into certificates that are not an authority's.
  CertificateOptions options;
  options.common_name = "Norvane Test Authority";
  auto ca = make_cert(dir, name, options, true, nullptr, nullptr);
  if (!ca) return std::unexpected(ca.error());
  Authority a;
  a.ca_ = *ca;
  return a;
}

std::expected<Certificate, std::string> Authority::issue(const std::filesystem::path& dir, const std::string& name,
                                                         const CertificateOptions& options) const {
  // The authority object holds only paths, so its certificate and key are read from disk on each
  // call and must still be there.
  Cert ca;
  ca.p = read_pem<X509>(ca_.cert, PEM_read_X509);
  Key key;
  key.p = read_pem<EVP_PKEY>(ca_.key, PEM_read_PrivateKey);
  if (!ca.p || !key.p) return std::unexpected("cannot read the test authority");
  return make_cert(dir, name, options, false, ca.p, key.p);
}

// ---- HTTP ----

std::string Answer::header(const std::string& name) const {
  // Finds a name in any letter case because http_request stores the names in lower case. For a
  // repeated header, which of its values comes back is not settled.
  std::string key;
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(key);
  return it == headers.end() ? "" : it->second;
}

nlohmann::json Answer::json() const {
  // The last argument turns exceptions off, so a bad body gives a discarded value that json_of can
  // test for.
  return nlohmann::json::parse(body, nullptr, false);
}

std::optional<std::string> recorded_header(const nlohmann::json& record, std::string_view name) {
  auto lower = [](std::string_view t) {
    std::string out;
    for (char c : t) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string wanted = lower(name);
  const auto headers = record.find("headers");
  if (headers == record.end() || !headers->is_array()) return std::nullopt;
  for (const auto& h : *headers) {
    // An entry that isn't a pair of strings is passed over, so one odd entry doesn't hide the
    // headers after it.
    if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) continue;
    if (lower(h[0].get<std::string>()) == wanted) return h[1].get<std::string>();
  }
  return std::nullopt;
}

Answer http_request(const std::string& origin, const std::string& method, const std::string& target,
                    const std::string& body, const Headers& headers, const std::string& ca_file,
                    std::chrono::milliseconds timeout) {
  httplib::Client client(origin);
  if (origin.starts_with("https://")) {
    if (ca_file.empty())
      client.enable_server_certificate_verification(false);
    else
      client.set_ca_cert_path(ca_file.c_str());
  }
  // Splits the timeout into whole seconds and the rest in microseconds: 2500 ms gives 2 and
  // 500000. Connecting has its own fixed limit of 10 seconds, whatever the caller passes.
  auto secs = static_cast<time_t>(timeout.count() / 1000);
  auto usecs = static_cast<time_t>((timeout.count() % 1000) * 1000);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(secs, usecs);
  client.set_write_timeout(secs, usecs);
  httplib::Request req;
  req.method = method;
  req.path = target;
  std::string content_type;
  // Content-Type is held back so that it is added once, with the body's headers; if the caller
  // gives it twice, the last one counts.
  for (const auto& [k, v] : headers) {
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type")
      content_type = v;
    else
      req.headers.emplace(k, v);
  }
  // A content type alone is enough to send an explicitly empty body with a Content-Length of 0.
  // With neither, no body headers are added.
  if (!body.empty() || !content_type.empty()) {
    req.body = body;
    if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
    // httplib leaves out Content-Length for an empty body; a GET or DELETE body needs it spelled out.
    req.headers.emplace("Content-Length", std::to_string(body.size()));
  }
  Answer answer;
  auto result = client.send(req);
  // The status stays 0 here, which is how callers and json_of tell a lost connection from an HTTP
  // error.
  if (!result) {
    answer.error = httplib::to_string(result.error());
    return answer;
  }
  answer.status = result->status;
  answer.body = result->body;
  for (const auto& [k, v] : result->headers) {
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace(lower, v);
  }
  return answer;
}

// ---- the server process ----

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the chosen name over the X's, so
  // it needs a writable buffer with its own terminating zero. An empty path reports failure.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::filesystem::path(buf.data());
}

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(Options options) {
  // Owned from the first line on, so each early error return runs the destructor, which also
  // deletes a temporary folder made here. The constructor is private, which rules out
  // std::make_unique.
  std::unique_ptr<TestServer> server(new TestServer());
  server->options_ = options;
  server->data_dir_ = options.data_dir;
  if (server->data_dir_.empty()) {
    server->data_dir_ = make_temp_dir();
    if (server->data_dir_.empty()) return std::unexpected("cannot make a temporary folder");
    // Only a folder made here is marked for removal; one given by the caller outlives the server.
    server->own_dir_ = true;
  }
  // A certificate given by the caller wins over the tls flag. Either one turns on HTTPS for
  // storage as well, through the block below.
  if (options.certificate) {
    server->certificate_ = options.certificate;
  } else if (options.tls) {
    auto cert = make_self_signed(server->data_dir_ / "tls", "server");
    if (!cert) return std::unexpected(cert.error());
    server->certificate_ = *cert;
  }
  if (server->certificate_) {
    // HTTPS storage gets a certificate of a test authority of its own, which client tests trust.
    auto authority = Authority::make(server->data_dir_ / "tls", "storage-authority");
    if (!authority) return std::unexpected(authority.error());
    auto leaf = authority->issue(server->data_dir_ / "tls", "storage");
    if (!leaf) return std::unexpected(leaf.error());
    server->storage_authority_ = authority->certificate();
    server->storage_certificate_ = *leaf;
  }
  if (auto ok = server->launch({}); !ok) return std::unexpected(ok.error());
  return server;
}

// Starts the process with the stored options plus `extra`, which start() leaves empty and
// restart() uses to ask for the old ports.
std::expected<void, std::string> TestServer::launch(const std::vector<std::string>& extra) {
  std::vector<std::string> args{NORVANE_TESTSERVER_BIN, "--data", data_dir_.string()};
  if (certificate_) {
    args.insert(args.end(), {"--tls-cert", certificate_->cert.string(), "--tls-key", certificate_->key.string()});
  }
  if (storage_certificate_) {
    args.insert(args.end(), {"--storage-tls-cert", storage_certificate_->cert.string(), "--storage-tls-key",
                             storage_certificate_->key.string()});
  }
  if (!options_.setup_code.empty()) args.insert(args.end(), {"--setup-code", options_.setup_code});
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // The server's input is a pipe whose other end only this process holds: when it ends, however it
  // ends, the server stops instead of living on (and holding the test's output open).
  args.emplace_back("--until-stdin-ends");

  // Close-on-exec keeps the parent's pipe ends out of every child. A server that inherited the
  // write end of its own input would never see that input end. The dup2 actions below make copies
  // without the flag, so stdin and stdout survive the exec.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe");
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // After the spawn the parent drops its copies of the child's ends. If it kept the output's write
  // end, a server that died early would never show as end of file to the read loop.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(input[0]);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(input[1]);
    return std::unexpected(std::string("cannot start ") + argv[0]);
  }
  // Stored before the address line is read, so that stop() can end and reap the server if that
  // line never comes.
  pid_ = pid;
  input_ = input[1];

  std::string line;
  // One deadline covers the whole line: the time left is worked out again for each poll, so output
  // arriving in pieces cannot stretch the 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file here means the server closed its output, usually by exiting; the parse below
    // then reports what had arrived.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Anything after the first newline is dropped. Without a newline the whole text is tried, and
  // empty or cut-off JSON is discarded.
  auto parsed = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    (void)stop();
    return std::unexpected("the test server gave no address line (got \"" + line + "\")");
  }
  address_line_ = parsed;
  // A missing key gives an empty string. restart() and hold_ports() rely on this to skip listeners
  // the server doesn't have.
  auto text = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  http_ = text("http");
  https_ = text("https");
  storage_ = text("storage");
  storage_https_ = text("storageHttps");
  setup_code_ = text("setupCode");
  control_token_ = text("controlToken");
  fingerprint_ = text("fingerprint");
  return {};
}

// Does nothing when no server is running, so the destructor can call it after an earlier stop() or
// kill().
std::expected<void, std::string> TestServer::stop() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  pid_t done = 0;
  // A result of 0 means the child is still running. Polling every 10 ms allows a 15-second limit,
  // which a blocking waitpid has no way to set.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block. Reaping also clears the way to reset pid_,
    // without which a later call could signal a process that was given the same id.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close_input();
    return std::unexpected("the test server did not stop on SIGTERM");
  }
  pid_ = -1;
  close_input();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: on Linux, exit code 1 shows as 256, and
    // death by signal 11 as 11 or, with a core dump, 139.
    return std::unexpected("the test server ended with status " + std::to_string(status));
  }
  return {};
}

void TestServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The server must be gone before hold_ports() runs, because its listeners keep the ports from
  // being bound while it lives.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  hold_ports();
  close_input();
}

void TestServer::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::expected<void, std::string> TestServer::restart() {
  auto port = [](const std::string& origin) { return origin.substr(origin.rfind(':') + 1); };
  std::vector<std::string> extra{"--http-port", port(http_), "--storage-port", port(storage_)};
  if (!https_.empty()) extra.insert(extra.end(), {"--https-port", port(https_)});
  if (!storage_https_.empty()) extra.insert(extra.end(), {"--storage-https-port", port(storage_https_)});
  // Read before stop(), which resets pid_. After kill() the ports are already held, and calling
  // hold_ports() again would let them go for a moment.
  const bool was_running = running();
  // An unclean end is reported rather than hidden by a new start: the server stays down and no
  // ports stay held.
  if (auto ok = stop(); !ok) {
    release_ports();
    return ok;
  }
  if (was_running) hold_ports();
  // The ports are released only after launch() returns, when the new server has printed its
  // addresses or failed to.
  auto launched = launch(extra);
  release_ports();
  return launched;
}

// A port freed by the server's end would be free for anyone until it starts again: another test's server
// listening on port 0 may be given it, or a connection its source port. Taken the moment the server has
// ended (no socket may share a port its listener holds), with SO_REUSEADDR as the server's listeners
// have it, a socket bound to the port and never listening lets the next server listen there, while the
// system gives the port to nobody else.
void TestServer::hold_ports() {
  // Lets go of earlier sockets first, so a repeated call neither leaks descriptors nor collides
  // with its own bindings.
  release_ports();
  for (const std::string* origin : {&http_, &https_, &storage_, &storage_https_}) {
    if (origin->empty()) continue;
    const int port = std::atoi(origin->substr(origin->rfind(':') + 1).c_str());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Holding is done as far as possible: a port that cannot be bound is skipped, and the others
    // are still held.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      continue;
    }
    held_ports_.push_back(fd);
  }
}

void TestServer::release_ports() {
  for (int fd : held_ports_) ::close(fd);
  held_ports_.clear();
}

TestServer::~TestServer() {
  // A server that ended before the test stopped it (killed from outside, or crashed) explains a test
  // whose requests were refused part of the way through.
  if (auto stopped = stop(); !stopped)
    std::fprintf(stderr, "norvane-testserver harness: %s\n", stopped.error().c_str());
  release_ports();
  if (own_dir_) {
    // The folder goes only after stop() has ended the process that writes to it. The error code
    // form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

Answer TestServer::api(const std::string& method, const std::string& target, const nlohmann::json& body,
                       const std::string& token, bool https) const {
  Headers headers{{"X-Norvane-Client", "0.5.1"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  std::string text;
  if (!body.is_null()) {
    text = body.dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  // The server's own certificate is passed as the trusted one, which works for a self-signed
  // certificate because it is its own root. Plain HTTP ignores it.
  std::string ca = certificate_ ? certificate_->cert.string() : "";
  return http_request(https ? https_ : http_, method, target, text, headers, ca);
}

Answer TestServer::raw(const std::string& method, const std::string& target, const std::string& body,
                       const Headers& headers) const {
  // Adds no client header, token or content type, so a test can send requests that api() would
  // never form.
  return http_request(http_, method, target, body, headers);
}

Answer TestServer::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  Headers headers{{"X-Control-Token", control_token_}};
  std::string text;
  if (!body.is_null()) {
    text = body.dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  // Control requests use the plain HTTP origin even when the server also has HTTPS, so they need
  // no certificate.
  return http_request(http_, method, path, text, headers);
}

std::expected<nlohmann::json, std::string> TestServer::add_fault(const nlohmann::json& fault) const {
  return json_of(control("POST", "/_control/faults", fault));
}

std::expected<void, std::string> TestServer::clear_faults() const {
  auto j = json_of(control("DELETE", "/_control/faults"));
  if (!j) return std::unexpected(j.error());
  return {};
}

std::expected<nlohmann::json, std::string> TestServer::requests(std::uint64_t since) const {
  auto j = json_of(control("GET", "/_control/requests?since=" + std::to_string(since)));
  if (!j) return j;
  // If the answer has no "requests" member, this gives a JSON null rather than an error.
  return (*j)["requests"];
}

std::expected<void, std::string> TestServer::advance_clock(std::chrono::seconds by) const {
  // The doubled braces build an object with one member: 60 seconds is sent as
  // {"advanceSeconds":60}.
  auto j = json_of(control("POST", "/_control/clock", {{"advanceSeconds", by.count()}}));
  if (!j) return std::unexpected(j.error());
  return {};
}

std::expected<void, std::string> TestServer::freeze_clock() const {
  auto j = json_of(control("POST", "/_control/clock", {{"frozen", true}}));
  if (!j) return std::unexpected(j.error());
  return {};
}

std::expected<nlohmann::json, std::string> TestServer::settings(const nlohmann::json& changes) const {
  return json_of(control("POST", "/_control/settings", changes));
}

std::expected<nlohmann::json, std::string> TestServer::seed_account(const std::string& handle,
                                                                    const std::string& password,
                                                                    const std::string& role) const {
  // Goes through the control token, so accounts can be made before anyone has signed in.
  return json_of(control("POST", "/_control/accounts", {{"handle", handle}, {"password", password}, {"role", role}}));
}

std::expected<nlohmann::json, std::string> TestServer::seed_project(const std::string& name,
                                                                    const std::vector<std::string>& members) const {
  return json_of(control("POST", "/_control/projects", {{"name", name}, {"members", members}}));
}

std::expected<nlohmann::json, std::string> TestServer::setup_admin(const std::string& handle,
                                                                   const std::string& password,
                                                                   const std::string& device_id) const {
  // Uses the code from the latest address line, and asks to be remembered, unlike login(), where
  // that is off by default.
  return json_of(api("POST", "/api/setup",
                     {{"code", setup_code_},
                      {"handle", handle},
                      {"password", password},
                      {"deviceId", device_id},
                      {"deviceName", "Test machine"},
                      {"remember", true}}));
}

std::expected<nlohmann::json, std::string> TestServer::login(const std::string& handle, const std::string& password,
                                                             const std::string& device_id, bool remember) const {
  // The nullptr is sent as an explicit JSON null, so the "replaceDevice" key is present in the
  // request but names no device.
  return json_of(api("POST", "/api/login",
                     {{"handle", handle},
                      {"password", password},
                      {"deviceId", device_id},
                      {"deviceName", "Test machine"},
                      {"remember", remember},
                      {"replaceDevice", nullptr}}));
}

}  // namespace testserver::harness
