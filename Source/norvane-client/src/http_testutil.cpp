/*
 * Makes throwaway P-256 certificates in memory and runs an HTTP or HTTPS server on the loopback
 * address for tests to connect to. make_cert gives certificate and key as PEM text, which is
 * parsed again when that result issues another certificate or when LocalServer serves HTTPS with
 * it. A test adds handlers through routes(), calls start(), and only then has a usable port in
 * origin().
 */
#include "http_testutil.h"

#include "tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace norvane::testing {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer still belongs to the BIO and need not end in NUL, so the bytes are copied by
  // length before the caller frees it.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are worked out from these two certificates: the
  // subject's public key and the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* read_cert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return key;
}

}  // namespace

TestCert make_cert(const std::string& common_name, const CertOptions& o) {
  const TestCert* ca = o.ca;
  bool is_ca = o.is_ca;
  // One counter for the whole process, atomic so that certificates made on different threads still
  // get different serials.
  static std::atomic<long> serial{1};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), o.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Norvane Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* issuer_cert = nullptr;
  // Without a CA the new key signs its own certificate. issuer_key is then only an alias, so it is
  // freed below only when an issuer was parsed.
  EVP_PKEY* issuer_key = key;
  if (ca) {
    issuer_cert = read_cert(ca->cert_pem);
    issuer_key = read_key(ca->key_pem);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(cert, name);
  }
  X509* ext_issuer = issuer_cert ? issuer_cert : cert;
  if (is_ca) {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, ext_issuer, NID_subject_alt_name, o.san.c_str());
    add_ext(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
  }
  add_ext(cert, ext_issuer, NID_subject_key_identifier, "hash");
  if (issuer_cert) add_ext(cert, ext_issuer, NID_authority_key_identifier, "keyid:always");
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(cert, issuer_key, EVP_sha256());

  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.cert_pem = bio_text(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(b);
  BIO_free(b);
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  out.fingerprint = tls::fingerprint(out.der);
  if (issuer_cert) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

LocalServer::LocalServer(const TestCert* tls) {
  if (tls) {
    // Given from memory: the server takes its own references, so the test's key never lands in a file.
    X509* cert = read_cert(tls->cert_pem);
    EVP_PKEY* key = read_key(tls->key_pem);
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server->is_valid()) throw std::runtime_error("the test server couldn't take its certificate");
    server_ = std::move(server);
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_keep_alive_max_count(100000);
}

LocalServer::~LocalServer() {
  // Stopping ends listen_after_bind, so the join can return; the thread uses server_ and must
  // finish before it is destroyed.
  server_->stop();
  if (thread_) {
    thread_->join();
    delete thread_;
  }
}

httplib::Server& LocalServer::routes() {
  return *server_;
}

void LocalServer::start() {
  // Bound on the calling thread, so port_ is set before the listening thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server couldn't bind");
  thread_ = new std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace norvane::testing
