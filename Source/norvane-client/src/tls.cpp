/*
 * Decides which server certificates a connection accepts and puts certificates into words.
 * config_for_trust turns a trust policy into a Config, and prepare_context installs that on an
 * SSL_CTX. With a check set, verify_cb asks it during the handshake; without one, the library's
 * own verification stays in charge. explain_failure later sorts a failed connection by what was
 * pinned and presented. probe_server uses the same path twice, first to read a certificate and
 * then to see whether the ordinary verification accepts it.
 */
#include "tls.h"

#include "transport.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

namespace norvane::tls {

// SHA-256 as upper-case hex pairs joined by colons: the bytes 0x0A 0xFF would give "0A:FF", and a
// whole digest of 32 bytes gives 95 characters.
std::string fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Ignores the case of ASCII letters but not the punctuation: "AB:CD" matches "ab:cd", while "ABCD"
// already differs in length.
bool fingerprints_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Verifier::verify_server_cert(std::span<const unsigned char> der) {
  std::string fp = fingerprint(der);
  bool ok = fingerprints_match(fp, expected_);
  // Stored for a refused certificate too. The comparison has to come first, as this moves the text
  // away.
  seen_->put(std::move(fp));
  return ok;
}

bool Config::offers_h2() const {
  for (const auto& p : alpn)
    if (p == "h2") return true;
  return false;
}

Config finish_config(Config c) {
  c.alpn = {"h2", "http/1.1"};
  return c;
}

Config pinned_config(std::shared_ptr<CertificateCheck> check) {
  Config c;
  c.check = std::move(check);
  return finish_config(std::move(c));
}

// Leaves `check` empty, which prepare_context takes as the sign to keep the library's
// verification.
Config ca_config() {
  return finish_config(Config{});
}

std::optional<ConfigAndRecord> config_for_trust(const TrustPolicy& policy) {
  // The verifier and the returned record share this slot, so whoever holds the record can see what
  // the handshake met.
  auto slot = std::make_shared<SeenSlot>();
  switch (policy.kind) {
    case TrustPolicy::Kind::Pin: {
      auto v = std::make_shared<Verifier>(policy.fingerprint, slot);
      return ConfigAndRecord{pinned_config(std::move(v)),
                             std::make_shared<SeenCertificate>(SeenCertificate{policy.fingerprint, false, slot})};
    }
    case TrustPolicy::Kind::Ca:
      return ConfigAndRecord{ca_config(), std::make_shared<SeenCertificate>(SeenCertificate{std::nullopt, true, slot})};
    default:
      return std::nullopt;
  }
}

// The order matters: a differing pin is reported before the message text is looked at. A pinned
// connection that failed before any certificate was presented, or with the matching one, ends up
// as Unexplained.
Explanation explain_failure(const SeenCertificate& seen, const transport::Failure& failure) {
  std::string message = transport::chain_text(failure.chain);
  if (seen.pinned && failure.presented && !fingerprints_match(*failure.presented, *seen.pinned))
    return IdentityChanged{*seen.pinned, *failure.presented};
  if (seen.ca_mode && message.find("certificate") != std::string::npos) return NotVouched{message};
  return Unexplained{message};
}

namespace {
std::mutex ca_mutex;
std::string ca_path;

struct CheckData {
  std::shared_ptr<CertificateCheck> check;
  std::shared_ptr<Handshake> handshake;
};

// The index is made once per process. The callback frees the CheckData together with its SSL_CTX;
// for a context without one it gets null, which delete ignores.
int check_data_index() {
  static int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CheckData*>(ptr); });
  return index;
}

int verify_cb(X509_STORE_CTX* store, void* arg) {
  auto* data = static_cast<CheckData*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free once both
  // readers of `bytes` are done.
  int len = leaf ? i2d_X509(leaf, &der) : -1;
  if (len <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::span<const unsigned char> bytes(der, static_cast<std::size_t>(len));
  // Recorded before the check decides, so that a refusal can still tell which certificate was
  // presented.
  data->handshake->record(fingerprint(bytes));
  bool ok = data->check->verify_server_cert(bytes);
  OPENSSL_free(der);
  if (!ok) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}
}  // namespace

std::string ca_file() {
  std::lock_guard lock(ca_mutex);
  return ca_path;
}

void set_ca_file_for_testing(std::string path) {
  std::lock_guard lock(ca_mutex);
  ca_path = std::move(path);
}

bool prepare_context(void* ssl_ctx, const Config& config, std::shared_ptr<Handshake> handshake) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return false;
  if (!config.check) return true;
  auto* data = new CheckData{config.check, std::move(handshake)};
  // On success the context owns `data`; on failure it is still ours to delete.
  if (!SSL_CTX_set_ex_data(ctx, check_data_index(), data)) {
    delete data;
    return false;
  }
  // Replaces the library's whole chain verification with verify_cb. The raw pointer stays valid
  // because the context's ex data keeps the same object.
  SSL_CTX_set_cert_verify_callback(ctx, &verify_cb, data);
  // The library was told not to verify (so that it loads no trust store); the check above decides, and
  // a refusal must end the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

// ---- Certificate texts ----

namespace {

std::string date_text(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test can't be dropped: ASN1_TIME_to_tm takes null as "now" and would pass the current
  // time off as the certificate's. A good time reads like "Jan  5 09:03:00 2031 +00:00".
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return "Invalid date: the time can't be read";
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (tm.tm_mon < 0 || tm.tm_mon > 11) return "Invalid date: the month is out of range";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %d +00:00", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

std::optional<std::string> subject_text(const X509_NAME* name) {
  if (!name) return std::nullopt;
  std::string out;
  int last_set = -1;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(e);
    // Entries of one set form a single multi-valued name part: sets 0, 1, 1 give "C=SE, O=Example
    // + CN=host".
    if (i > 0) out += set == last_set ? " + " : ", ";
    last_set = set;
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    int nid = OBJ_obj2nid(obj);
    // OBJ_nid2sn has a name even for NID_undef, so unknown types are sorted out first and written
    // as dotted numbers.
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    if (sn) {
      out += sn;
    } else {
      int len = OBJ_obj2txt(nullptr, 0, obj, 1);
      if (len <= 0) return std::nullopt;
      std::string oid(static_cast<std::size_t>(len) + 1, '\0');
      if (OBJ_obj2txt(oid.data(), len + 1, obj, 1) != len) return std::nullopt;
      oid.resize(static_cast<std::size_t>(len));
      out += oid;
    }
    out += '=';
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (len < 0) return std::nullopt;
    out.append(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string openssl_error() {
  // Takes the oldest queued error; the rest are cleared below so that a later failure on this
  // thread doesn't report them.
  unsigned long code = ERR_get_error();
  if (!code) return "not a certificate";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::expected<CertificateText, std::string> describe_certificate(std::span<const unsigned char> der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::unexpected(openssl_error());
  CertificateText out;
  // A subject or date that can't be read becomes a placeholder text; only a failed parse fails the
  // call.
  out.subject = subject_text(X509_get_subject_name(cert)).value_or("<X509Error: Invalid X.509 name>");
  out.not_before = date_text(X509_get0_notBefore(cert));
  out.not_after = date_text(X509_get0_notAfter(cert));
  X509_free(cert);
  return out;
}

// ---- Probe ----

namespace {
// The probe's check: keeps the presented certificate and accepts it.
class Capture final : public CertificateCheck {
 public:
  bool verify_server_cert(std::span<const unsigned char> der) override {
    std::lock_guard lock(m_);
    // Has to copy: verify_cb frees the encoded bytes as soon as the check returns.
    bytes_.assign(der.begin(), der.end());
    return true;
  }
  std::vector<unsigned char> take() {
    std::lock_guard lock(m_);
    return std::exchange(bytes_, {});
  }

 private:
  std::mutex m_;
  std::vector<unsigned char> bytes_;
};

async::Task<std::expected<void, std::string>> probe_get(const Config& config, const std::string& url) {
  transport::ClientOptions o;
  o.tls = std::make_shared<Config>(config);
  auto client = transport::Client::build(std::move(o));
  if (!client) co_return std::unexpected(transport::chain_text(client.error().chain));
  transport::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  auto resp = co_await client->send(std::move(req));
  // Only a transport failure counts. The HTTP status isn't looked at, since any answer shows that
  // the connection was accepted.
  if (!resp) co_return std::unexpected(transport::chain_text(resp.error().chain));
  co_return std::expected<void, std::string>{};
}
}  // namespace

async::Task<std::expected<ProbeReport, std::string>> probe_server(std::string origin, bool skip_ca_check) {
  auto capture = std::make_shared<Capture>();
  std::string url = origin + "/api/server";
  if (auto r = co_await probe_get(pinned_config(capture), url); !r) co_return std::unexpected(r.error());
  auto der = capture->take();
  // Stays empty when no check ran, as with a plain http origin.
  if (der.empty()) co_return std::unexpected(std::string("the server presented no certificate"));
  auto text = describe_certificate(der);
  if (!text) co_return std::unexpected("the server's certificate can't be read: " + text.error());
  ProbeReport report{fingerprint(der), std::move(text->subject), std::move(text->not_before),
                     std::move(text->not_after), false};
  // Here `trusted` is false because nobody asked, not because the certificate was refused.
  if (skip_ca_check) co_return report;
  auto trusted = co_await probe_get(ca_config(), url);
  // Any failure of the second request, a time-out included, leaves this false; the report is still
  // returned.
  report.trusted = trusted.has_value();
  co_return report;
}

}  // namespace norvane::tls
