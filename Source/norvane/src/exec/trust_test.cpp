// The trust and sign-in commands against the test server over HTTPS: the first-use ask, pins,
// certificate authorities, the CA policy and forgetting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/testutil.h"
#include "store/client.h"
#include "store/trust.h"
#include "tls.h"

namespace norvane::exec {
namespace {

using ::testing::HasSubstr;
using namespace testing;
using njson = nlohmann::json;

const Env kWithPassword{{"NORVANE_PASSWORD", kPassword}};

// A test server that speaks only HTTPS, with its own self-signed certificate.
std::unique_ptr<testserver::harness::TestServer> start_tls_server() {
  testserver::harness::Options o;
  o.tls = true;
  return start_server(o);
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

TEST(TrustOverHttps, FirstUseAsksThenAPinnedFingerprintSignsIn) {
  auto server = start_tls_server();
  ASSERT_TRUE(server);
  const std::string origin = server->https_origin();
  const std::string host = origin.substr(8);
  Computer pc;

  // Nothing is sent to a server this computer doesn't trust yet: its fingerprint comes back instead.
  auto asked = pc.run({"setup", host, server->setup_code(), "--user", "boss"}, kWithPassword);
  ASSERT_EQ(asked.code, 4) << asked.serialize();
  EXPECT_EQ(*asked.error, "This computer doesn't trust " + host + " yet. Its certificate's fingerprint is " +
                              server->fingerprint() + "; if that's the one the server printed when it started, run " +
                              "'norvane trust " + host + " --fingerprint " + server->fingerprint() + "'.");
  const njson shown = data_of(asked);
  EXPECT_EQ(shown["fingerprint"], server->fingerprint());
  EXPECT_EQ(shown["host"], origin);
  EXPECT_EQ(shown["subject"], "CN=Norvane Test Server, O=Norvane Tests");
  EXPECT_EQ(shown.size(), 5u);
  EXPECT_TRUE(requests_to(*server, "POST", "/api/setup").empty());

  // Looking changes nothing.
  auto looked = pc.run({"trust", host});
  ASSERT_EQ(looked.code, 0) << looked.serialize();
  EXPECT_EQ(data_of(looked)["trust"], "untrusted");
  EXPECT_EQ(data_of(looked)["caValid"], false);
  EXPECT_FALSE(std::filesystem::exists(pc.dir() / "trust.json"));

  // A fingerprint typed in lower case with spaces around it is kept bare and in upper case.
  EXPECT_EQ(pc.text({"trust", host, "--fingerprint", "  " + lower(server->fingerprint()) + " "}),
            R"({"code":0,"ok":true,"data":{"fingerprint":")" + server->fingerprint() + R"(","host":")" + origin +
                R"(","mode":"pin"},"error":null})");
  EXPECT_EQ(data_of(pc.run({"trust"}, {{"NORVANE_SERVER", host}}))["trust"], "pin");
  auto set_up = pc.run({"setup", host, server->setup_code(), "--user", "boss"}, kWithPassword);
  ASSERT_EQ(set_up.code, 0) << set_up.serialize();
  EXPECT_EQ(pc.run({"projects"}).code, 0);

  // A second computer: trust by fingerprint, then log in.
  Computer other;
  EXPECT_EQ(other.run({"login", "--server", host, "--user", "boss"}, kWithPassword).code, 4);
  ASSERT_EQ(other.run({"trust", host, "--fingerprint", server->fingerprint()}).code, 0);
  auto in = other.run({"login", "--server", host, "--user", "boss"}, kWithPassword);
  EXPECT_EQ(in.code, 0) << in.serialize();

  // A pin that isn't the server's certificate: the two fingerprints come back, nothing is sent.
  Computer wrong;
  const std::string bogus(95 - 2, 'A');
  ASSERT_EQ(wrong.run({"trust", host, "--fingerprint", "0:" + bogus}).code, 0);
  const auto logins = requests_to(*server, "POST", "/api/login").size();
  auto changed = wrong.run({"login", "--server", host, "--user", "boss"}, kWithPassword);
  EXPECT_EQ(changed.code, 4) << changed.serialize();
  EXPECT_EQ(data_of(changed), (njson{{"expected", "0:" + bogus}, {"fingerprint", server->fingerprint()}}));
  EXPECT_EQ(requests_to(*server, "POST", "/api/login").size(), logins);

  // A certificate authority can't vouch for a self-signed certificate.
  auto ca = pc.run({"trust", host, "--ca"});
  EXPECT_EQ(ca.code, 4) << ca.serialize();
  EXPECT_EQ(*ca.error, "No certificate authority vouches for " + origin + "'s certificate; run 'norvane trust " + host +
                           " --fingerprint FINGERPRINT' with the fingerprint the server printed instead.");

  // Forgetting takes the pin away, once.
  EXPECT_EQ(pc.text({"forget", host}),
            R"({"code":0,"ok":true,"data":{"forgotten":true,"host":")" + origin + R"("},"error":null})");
  const std::string after = file_text(pc.dir() / "trust.json");
  EXPECT_EQ(pc.text({"forget", host}),
            R"({"code":0,"ok":true,"data":{"forgotten":false,"host":")" + origin + R"("},"error":null})");
  EXPECT_EQ(file_text(pc.dir() / "trust.json"), after);
  EXPECT_EQ(pc.run({"projects"}, {{"NORVANE_SERVER", host}}).code, 4);

  // A plain server presents no certificate.
  EXPECT_EQ(pc.run({"trust", server->http_origin()}).code, 4);
}

// Nothing but the ends and the letter case of a fingerprint is touched, and no server is contacted.
TEST(TrustByFingerprint, TrimmedAndUpperCasedAsTyped) {
  Computer pc;
  const std::pair<const char*, const char*> cases[] = {
      {" \tab:cd:0f \n", "AB:CD:0F"}, {"\u00a0ab:cd\u2003", "AB:CD"},       {"\u00e9t\u00e9", "\u00c9T\u00c9"},
      {"stra\u00dfe", "STRASSE"},     {"not hex at all", "NOT HEX AT ALL"},
  };
  for (const auto& [typed, kept] : cases) {
    EXPECT_EQ(pc.text({"trust", "127.0.0.1:9", "--fingerprint", typed}),
              R"({"code":0,"ok":true,"data":{"fingerprint":")" + std::string(kept) +
                  R"(","host":"https://127.0.0.1:9","mode":"pin"},"error":null})");
    auto file = store::load_trust(pc.dir());
    ASSERT_TRUE(file);
    auto entry = file->get_host("https://127.0.0.1:9");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fingerprint, kept);
  }
}

TEST(TrustOverHttps, TheFingerprintComesBeforeThePasswordIsAsked) {
  auto server = start_tls_server();
  ASSERT_TRUE(server);
  const std::string host = server->https_origin().substr(8);
  Computer pc;
  auto unknown = pc.run({"login", "--server", host, "--user", "boss"});
  EXPECT_EQ(unknown.code, 4) << unknown.serialize();
  EXPECT_EQ(data_of(unknown)["fingerprint"], server->fingerprint());
  ASSERT_EQ(pc.run({"trust", host, "--fingerprint", server->fingerprint()}).code, 0);
  EXPECT_EQ(json::to_json(pc.run({"login", "--server", host, "--user", "boss"}).data), R"({"ask":"password"})");
}

// Signing out with --forget from a process that holds no session asks the server through the remembered
// sign-in; when the server's certificate is no longer the pinned one nothing is sent, and the answer
// must not say the server was told.
TEST(TrustOverHttps, ForgettingASignInThroughAChangedCertificateIsNotReportedAsDone) {
  auto server = start_tls_server();
  ASSERT_TRUE(server);
  const std::string host = server->https_origin().substr(8);
  Computer pc;
  ASSERT_EQ(pc.run({"trust", host, "--fingerprint", server->fingerprint()}).code, 0);
  ASSERT_EQ(pc.run({"setup", host, server->setup_code(), "--user", "boss", "--remember"}, kWithPassword).code, 0);
  ASSERT_NE(file_text(pc.dir() / "credentials.json").find("@boss"), std::string::npos);

  // A later process on this computer, after the certificate it trusts stopped being the server's.
  Computer later(pc.dir());
  const std::string other(95 - 2, 'A');
  ASSERT_EQ(later.run({"trust", host, "--fingerprint", "0:" + other}).code, 0);
  auto out = later.run({"logout", "--forget"});
  EXPECT_NE(data_of(out)["serverTold"], true) << out.serialize();
  EXPECT_EQ(out.code, 4) << out.serialize();
  EXPECT_THAT(out.error.value_or(""), HasSubstr("presented a different certificate")) << out.serialize();
  EXPECT_TRUE(requests_to(*server, "POST", "/api/logout").empty());
  // This computer forgets the sign-in all the same.
  EXPECT_EQ(file_text(pc.dir() / "credentials.json").find("@boss"), std::string::npos);
}

// A server whose certificate a certificate authority (one the tests trust) vouches for.
class TrustThroughAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = testserver::harness::make_temp_dir("norvane-exec-ca-");
    auto authority = testserver::harness::Authority::make(tmp, "test-ca");
    ASSERT_TRUE(authority) << authority.error();
    auto leaf = authority->issue(tmp, "leaf");
    ASSERT_TRUE(leaf) << leaf.error();
    tls::set_ca_file_for_testing(authority->certificate().cert.string());
    testserver::harness::Options o;
    o.certificate = *leaf;
    server = start_server(o);
    ASSERT_TRUE(server);
    origin = server->https_origin();
    host = origin.substr(8);
  }
  void TearDown() override {
    tls::set_ca_file_for_testing("");
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }
  std::optional<store::HostTrust> entry(const Computer& pc) const {
    auto file = store::load_trust(pc.dir());
    if (!file) return std::nullopt;
    return file->get_host(origin);
  }

  std::filesystem::path tmp;
  std::unique_ptr<testserver::harness::TestServer> server;
  std::string origin, host;
};

TEST_F(TrustThroughAuthority, VouchedServersAreTrustedAutomaticallyUntilThePolicySaysNo) {
  Computer pc;
  ASSERT_EQ(pc.run({"setup", host, server->setup_code(), "--user", "boss"}, kWithPassword).code, 0);
  auto kept = entry(pc);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mode, store::TrustMode::Ca);
  EXPECT_EQ(kept->source, store::TrustSource::Auto);
  auto looked = data_of(pc.run({"trust"}));
  EXPECT_EQ(looked["caValid"], true);
  EXPECT_EQ(looked["trust"], "ca");

  EXPECT_EQ(pc.text({"trust-policy", "--disable-ca"}),
            R"({"code":0,"ok":true,"data":{"caDisabled":true,"dropped":1},"error":null})");
  EXPECT_EQ(pc.text({"trust-policy", "--disable-ca"}),
            R"({"code":0,"ok":true,"data":{"caDisabled":true,"dropped":0},"error":null})");
  // No longer trusted, and the probe no longer asks the authorities.
  looked = data_of(pc.run({"trust", host}));
  EXPECT_EQ(looked["caValid"], false);
  EXPECT_EQ(looked["trust"], "untrusted");
  Computer other;
  ASSERT_EQ(other.run({"trust-policy", "--disable-ca"}).code, 0);
  EXPECT_EQ(other.run({"login", "--server", host, "--user", "boss"}, kWithPassword).code, 4);

  // An explicit --ca entry is honoured while automatic ones are not.
  EXPECT_EQ(other.text({"trust", host, "--ca"}),
            R"({"code":0,"ok":true,"data":{"host":")" + origin + R"(","mode":"ca"},"error":null})");
  EXPECT_EQ(other.run({"login", "--server", host, "--user", "boss"}, kWithPassword).code, 0);
  // Enabling again brings nothing back.
  EXPECT_EQ(pc.text({"trust-policy", "--enable-ca"}),
            R"({"code":0,"ok":true,"data":{"caDisabled":false,"dropped":0},"error":null})");
  EXPECT_FALSE(entry(pc));
  EXPECT_EQ(pc.text({"trust-policy"}), R"({"code":0,"ok":true,"data":{"caDisabled":false,"dropped":0},"error":null})");
}

TEST_F(TrustThroughAuthority, ReplacingAPinNeedsForce) {
  Computer pc;
  ASSERT_EQ(pc.run({"trust", host, "--fingerprint", server->fingerprint()}).code, 0);
  EXPECT_EQ(
      pc.text({"trust", host, "--ca"}),
      R"({"code":1,"ok":false,"data":null,"error":")" + origin +
          R"( is already trusted by its fingerprint; pass --force to trust it through its certificate authority instead."})");
  auto pinned = entry(pc);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->mode, store::TrustMode::Pin);

  ASSERT_EQ(pc.run({"trust", host, "--ca", "--force"}).code, 0);
  auto replaced = entry(pc);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->mode, store::TrustMode::Ca);
  EXPECT_EQ(replaced->source, store::TrustSource::Explicit);
  EXPECT_EQ(replaced->fingerprint, server->fingerprint());
  EXPECT_EQ(pc.run({"setup", host, server->setup_code(), "--user", "boss"}, kWithPassword).code, 0);
  // A later automatic trust doesn't override the explicit entry.
  EXPECT_EQ(entry(pc)->source, store::TrustSource::Explicit);
}

}  // namespace
}  // namespace norvane::exec
