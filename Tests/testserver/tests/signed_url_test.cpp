/*
 * Checks that signed URLs hold for one object until a given time, and that a download resumes only
 * when the file is unchanged. The URL tests sign a path, take the URL apart with parse() and hand
 * the pieces to the signer again through verify(), so a single piece can be altered in between.
 * Times are passed in as plain numbers, so no test waits.
 */
#include "signed_url.h"

#include <gtest/gtest.h>

#include <map>

namespace testserver {
namespace {

struct Parsed {
  std::string object;
  std::map<std::string, std::string> query;
};

// Expects a '?' in the URL and splits what follows at each '&' and at the first '=' of each pair.
// Values are kept as they stand, without percent-decoding.
Parsed parse(const std::string& url) {
  Parsed p;
  auto q = url.find('?');
  p.object = url.substr(0, q);
  std::string rest = url.substr(q + 1);
  for (std::size_t start = 0; start <= rest.size();) {
    auto amp = rest.find('&', start);
    std::string kv = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = kv.find('=');
    p.query[kv.substr(0, eq)] = kv.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return p;
}

UrlVerdict verify(const UrlSigner& s, const Parsed& p, std::int64_t now) {
  return s.check(p.object, p.query.at("expires"), p.query.at("n"), p.query.at("sig"), now);
}

TEST(ServerSignedUrls, HoldUntilTheyExpireAndOnlyForTheirObject) {
  UrlSigner signer("key");
  Parsed url = parse(signer.sign("/store/chunk/abc", 1000));
  EXPECT_EQ(verify(signer, url, 999), UrlVerdict::Ok);
  // The expiry time itself is already too late: 999 passes, 1000 does not.
  EXPECT_EQ(verify(signer, url, 1000), UrlVerdict::Expired);

  Parsed other_object = url, longer = url, forged = url;
  other_object.object = "/store/chunk/abd";
  longer.query["expires"] = "2000";
  // Swaps the first character for a different one in either case, so the signature is certain to
  // change.
  forged.query["sig"][0] = forged.query["sig"][0] == '0' ? '1' : '0';
  for (const auto& bad : {other_object, longer, forged}) EXPECT_EQ(verify(signer, bad, 10), UrlVerdict::BadSignature);
  EXPECT_EQ(verify(UrlSigner("other key"), url, 10), UrlVerdict::BadSignature);
}

TEST(ServerSignedUrls, ExpireAllEndsOnlyTheUrlsHandedOutBefore) {
  UrlSigner signer("key");
  Parsed old_url = parse(signer.sign("/store/chunk/abc", 5000));
  // Both URLs have the same path and expiry time, so only this call can make their verdicts
  // differ.
  signer.expire_all();
  Parsed new_url = parse(signer.sign("/store/chunk/abc", 5000));
  EXPECT_EQ(verify(signer, old_url, 10), UrlVerdict::Expired);
  EXPECT_EQ(verify(signer, new_url, 10), UrlVerdict::Ok);
}

TEST(ServerRanges, ResumeOnlyAMatchingVersion) {
  struct Case {
    std::string range, if_range;
    int status;
    std::uint64_t offset;
  } cases[] = {
      {"", "", 200, 0},
      {"bytes=4-", "", 206, 4},
      {"bytes=4-", "\"v1\"", 206, 4},
      {"bytes=4-", "\"v0\"", 200, 0},  // the file changed since the partial download
      {"bytes=10-", "", 416, 0},
      {"bytes=11-", "\"v1\"", 416, 0},
      {"bytes=0-", "", 206, 0},
      {"bytes=2-5", "", 200, 0},  // only open ranges are resumes
      {"items=2-", "", 200, 0},
  };
  // The file has version "v1" and 10 bytes, so offset 4 can be resumed, while 10 is already past
  // the last byte and gives 416.
  for (const auto& c : cases) {
    RangeAnswer a = answer_range(c.range, c.if_range, "\"v1\"", 10);
    EXPECT_EQ(a.status, c.status) << c.range << " " << c.if_range;
    EXPECT_EQ(a.offset, c.offset) << c.range << " " << c.if_range;
  }
}

}  // namespace
}  // namespace testserver
