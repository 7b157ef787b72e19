/*
 * Builds small self-signed certificates in memory and feeds their DER bytes to the certificate
 * code, so no network or stored file is needed. One test reads the subject text back from
 * describe_certificate. The other takes a certificate's fingerprint, derives altered pins from it,
 * and checks that the plain text comparison and the verifier give the same verdict for each.
 */
#include "tls.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

namespace norvane::tls {
namespace {

// A self-signed certificate whose subject holds the given (object identifier, value) entries.
std::vector<unsigned char> cert_with_subject(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [oid, value] : entries) {
    // The 1 makes OpenSSL accept only the dotted number form, so a short name such as CN would
    // fail here.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid.c_str(), 1), &ASN1_OBJECT_free);
    EXPECT_NE(obj, nullptr) << oid;
    // Length -1 has OpenSSL measure the C string; position -1 with set 0 appends each entry as a
    // name part of its own, which keeps the order of `entries`.
    X509_NAME_add_entry_by_OBJ(name, obj.get(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  // Copies the subject as it stands, so it must follow the loop; signing comes last because the
  // signature covers all fields set before it.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // A null pointer makes i2d_X509 allocate the output itself, which is why OPENSSL_free releases
  // it.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  std::vector<unsigned char> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

TEST(CertificateText, SubjectNamesKnownAttributesAndGivesOtherIdentifiersWhole) {
  std::string long_oid = "1.3.6.1.4.1";
  while (long_oid.size() < 300) long_oid += ".1234567890";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"known short names", {{"2.5.4.3", "Studio"}, {"2.5.4.10", "Norvane"}}, "CN=Studio, O=Norvane"},
      {"an unknown identifier", {{"1.3.6.1.4.1.55555.1", "x"}}, "1.3.6.1.4.1.55555.1=x"},
      {"a long identifier", {{long_oid, "v"}, {"2.5.4.3", "h"}}, long_oid + "=v, CN=h"},
  };
  for (const auto& c : cases) {
    auto text = describe_certificate(cert_with_subject(c.entries));
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(text->subject, c.subject) << c.name;
  }
}

// A pin accepts exactly the certificate whose whole fingerprint it is, in either letter case: a
// part of the fingerprint, the fingerprint with more after it, or an empty pin accepts nothing.
TEST(PinnedCheck, OnlyTheWholeFingerprintInAnyLetterCaseIsAccepted) {
  const auto der = cert_with_subject({{"2.5.4.3", "Pinned"}});
  const std::string fp = fingerprint(der);
  // 32 pairs give 64 digits, plus 31 colons between them.
  ASSERT_EQ(fp.size(), 95u);
  std::string lower = fp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : fp)
    if (c != ':') bare += c;
  std::string last_changed = fp;
  // Differs from the original whatever the digit was: 0 becomes 1, and anything else becomes 0.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, pin;
    bool accepted;
  };
  const Case cases[] = {
      {"the fingerprint", fp, true},
      {"in lower case", lower, true},
      {"empty", "", false},
      {"all but its last digit", fp.substr(0, 94), false},
      {"its first pair", fp.substr(0, 2), false},
      {"with one more character", fp + "0", false},
      {"with another last digit", last_changed, false},
      {"without the colons", bare, false},
      {"with a space after it", fp + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked in both argument orders, so a comparison that stops at the end of either text would
    // fail on the shortened pins.
    EXPECT_EQ(fingerprints_match(fp, c.pin), c.accepted);
    EXPECT_EQ(fingerprints_match(c.pin, fp), c.accepted);
    // A new slot for each case, so a value recorded earlier can't satisfy the last check.
    auto seen = std::make_shared<SeenSlot>();
    Verifier verifier(c.pin, seen);
    EXPECT_EQ(verifier.verify_server_cert(der), c.accepted);
    EXPECT_EQ(seen->get(), fp);  // what was presented is kept either way
  }
}

}  // namespace
}  // namespace norvane::tls
