// Chunks, contents, packs and signed chunk URLs over real sockets.
#include "project_fixture.h"
#include "util.h"

#include <set>

namespace testserver {
namespace {

using Transfers = ProjectFixture;

// Maps each frame's hash to its bytes. A body that does not parse as a pack gives an empty map, so
// the caller's own check on size or content fails. A hash that comes twice keeps its last frame,
// so tests that count frames must use parse_pack directly.
std::map<std::string, std::string> frames_of(const std::string& body) {
  auto parsed = parse_pack(body);
  std::map<std::string, std::string> out;
  if (auto* frames = std::get_if<std::vector<Frame>>(&parsed))
    for (auto& f : *frames) out[f.hash] = f.bytes;
  return out;
}

TEST_F(Transfers, OneByteEditResendsOnlyTheChangedChunks) {
  const std::string original = noise(20u << 20, 11);
  std::size_t first_sent = 0, second_sent = 0;
  std::string first_id = push_content(anna_desk, original, &first_sent);
  // The same id is worked out here from the ordered list of chunk hashes and sizes, so a
  // difference in where the content is cut or in the order of its chunks would show.
  EXPECT_EQ(first_id, content_id([&] {
              std::vector<ChunkRef> refs;
              for (const auto& c : cut_all(original)) refs.push_back({c.hash, c.size});
              return refs;
            }()));
  // Every chunk travels with a frame header, so a full first upload comes to more than the content
  // itself.
  EXPECT_GT(first_sent, original.size());

  std::string edited = original;
  // Flips one bit at 12 MiB and keeps the length, so chunks away from that place keep their
  // hashes.
  edited[12u << 20] ^= 0x20;
  std::string second_id = push_content(anna_desk, edited, &second_sent);
  EXPECT_NE(second_id, first_id);
  // The bound leaves room for two chunks of the greatest size with their headers, because an edit
  // can move a cut and so change the neighbouring chunk too.
  EXPECT_LT(second_sent, 2 * kChunkMax + 2 * kFrameHeader);  // only the chunks around the edit

  // The edited file comes back whole from its manifest and one pack.
  Answer m = post(bo, at("/contents/manifests"), {{"ids", {second_id}}});
  ASSERT_EQ(m.status, 200) << m.body;
  json manifest = m.json()["manifests"][second_id];
  EXPECT_EQ(manifest["size"], edited.size());
  EXPECT_EQ(m.json()["direct"], false);
  json hashes = json::array();
  for (const auto& c : manifest["chunks"]) hashes.push_back(c["hash"]);
  Answer pack = post(bo, at("/chunks/fetch"), {{"chunks", hashes}});
  ASSERT_EQ(pack.status, 200);
  EXPECT_EQ(pack.header("content-type"), kPackMediaType);
  auto frames = frames_of(pack.body);
  std::string rebuilt;
  // The manifest's order decides the result, not the order of frames in the pack. A frame that did
  // not arrive adds an empty string here, and the comparison below then fails.
  for (const auto& c : manifest["chunks"]) rebuilt += frames[c["hash"]];
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 20 MiB.
  EXPECT_TRUE(rebuilt == edited);
}

// The request record keeps a pack's size but only its first 4 KiB, and JSON bodies whole.
TEST_F(Transfers, RecordsOnlyTheHeadOfAPack) {
  // Well above 4096 bytes, so the cut in the record can be seen.
  const std::string bytes(20000, 'p');
  std::string pack;
  append_frame(pack, chunk_hash(bytes), bytes);
  ASSERT_EQ(post_pack(anna_desk, pack).status, 200);
  const json asked = {{"chunks", json::array({chunk_hash(bytes)})}};
  ASSERT_EQ(post(anna_desk, at("/chunks/missing"), asked).status, 200);
  auto log = server->requests();
  ASSERT_TRUE(log);
  std::map<std::string, json> by_route;
  // A later request to the same route replaces the earlier one; this test sends one request to
  // each of the two routes it looks up.
  for (const auto& r : *log) by_route[r.value("route", "")] = r;
  const json& packed = by_route["/api/projects/{project}/chunks"];
  EXPECT_EQ(packed["bodySize"], pack.size());
  // The kept head is read from "body" if the record has it as text, otherwise from "bodyBase64".
  // Both ways end in an optional string, so one comparison serves for either.
  const auto kept = packed.contains("body") ? std::optional<std::string>(packed["body"].get<std::string>())
                                            : base64_decode(packed.value("bodyBase64", ""));
  EXPECT_EQ(kept, pack.substr(0, 4096));
  const json& missing = by_route["/api/projects/{project}/chunks/missing"];
  // Compared as parsed JSON, so spacing and key order do not matter. A body that was cut short or
  // left out would fail to parse and fail the test.
  EXPECT_EQ(json::parse(missing.value("body", "")), asked);
}

// A large pack is stored on several threads; its damaged frames are dropped all the same, a frame
// sent twice is stored once, and the rest are kept.
TEST_F(Transfers, AManyFramedPackKeepsItsGoodFramesAndDropsItsDamagedOnes) {
  std::string pack;
  std::vector<std::string> good, damaged;
  for (int i = 0; i < 12; ++i) {
    std::string bytes = noise(1u << 20, 100 + i);
    // Picks i = 3, 7 and 11, which gives three damaged chunks and nine good ones.
    if (i % 4 == 3) {
      // The hash is taken before the bit is flipped, so the frame is well formed but its bytes no
      // longer match the hash it announces.
      damaged.push_back(chunk_hash(bytes));
      bytes[i] ^= 1;
      append_frame(pack, damaged.back(), bytes);
      continue;
    }
    good.push_back(chunk_hash(bytes));
    append_frame(pack, good.back(), bytes);
    // Chunk 5 is one of the good ones (5 % 4 is 1), so its second frame repeats a sound chunk and
    // the pack holds 13 frames for 12 chunks.
    if (i == 5) append_frame(pack, good.back(), bytes);
  }
  ASSERT_EQ(post_pack(anna_desk, pack).status, 200);
  json asked = json::array();
  for (const auto& h : good) asked.push_back(h);
  for (const auto& h : damaged) asked.push_back(h);
  Answer missing = post(anna_desk, at("/chunks/missing"), {{"chunks", asked}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  const json answer = missing.json();
  // Sets, because the order of the answer does not matter here. Equality checks both sides at
  // once: no damaged chunk was stored and no good one was lost.
  std::set<std::string> lacking;
  for (const auto& h : answer["missing"]) lacking.insert(h.get<std::string>());
  EXPECT_EQ(lacking, std::set<std::string>(damaged.begin(), damaged.end()));
}

TEST_F(Transfers, RefusesDamagedUploadsAndUnknownChunks) {
  std::string good = "a chunk of bytes", bad = "another chunk";
  std::string pack;
  append_frame(pack, chunk_hash(good), good);
  // The altered bytes are as long as the real ones, so the frame's bounds still hold and only its
  // hash is wrong.
  append_frame(pack, chunk_hash(bad), "another chunK");  // damaged on the way: dropped, the rest kept
  ASSERT_EQ(post_pack(anna_desk, pack).status, 200);
  Answer missing = post(anna_desk, at("/chunks/missing"), {{"chunks", {chunk_hash(good), chunk_hash(bad)}}});
  EXPECT_EQ(missing.json()["missing"], json::array({chunk_hash(bad)}));

  // Broken framing, unlike a wrong hash, refuses the whole pack with 400. The first body ends
  // three bytes before its last frame does; the second is a lone header that announces one byte
  // more than kFrameMax.
  struct Case {
    std::string name, body;
  } broken[] = {
      {"cut inside a frame", pack.substr(0, pack.size() - 3)},
      {"frame longer than a chunk", frame_header(chunk_hash(good), kFrameMax + 1)},
  };
  for (const auto& c : broken) {
    Answer a = post_pack(anna_desk, c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.json()["code"], "bad-pack") << c.name;
  }

  // Registering content needs all its chunks in the store. The good one is there from the first
  // pack, the dropped one is not, so the refusal names just that hash.
  Answer reg = post(anna_desk, at("/contents"),
                    {{"contents",
                      {{{"chunks",
                         {{{"hash", chunk_hash(good)}, {"size", good.size()}},
                          {{"hash", chunk_hash(bad)}, {"size", bad.size()}}}}}}}});
  EXPECT_EQ(reg.status, 409);
  EXPECT_EQ(reg.json()["code"], "missing-chunks");
  EXPECT_EQ(reg.json()["hashes"], json::array({chunk_hash(bad)}));
}

TEST_F(Transfers, PackFetchFaultsReachTheClient) {
  std::string bytes = noise(3u << 20, 5);
  std::string id = push_content(anna_desk, bytes);
  json hashes = json::array();
  for (const auto& c : cut_all(bytes)) hashes.push_back(c.hash);

  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"cutAfter", 1000}}).status, 200);
  Answer cut = post(bo, at("/chunks/fetch"), {{"chunks", hashes}});
  // A cut answer may show as a failed request with status 0 or as a body of at most 1000 bytes;
  // both are accepted.
  EXPECT_TRUE(cut.status == 0 || cut.body.size() < 1000 + 1) << cut.status;

  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"corrupt", 1}, {"writeSize", 35}}).status, 200);
  Answer damaged = post(bo, at("/chunks/fetch"), {{"chunks", hashes}});
  ASSERT_EQ(damaged.status, 200);
  // std::get throws if the pack did not parse, so the test fails here. Corruption must leave the
  // framing whole and spoil only the bytes inside a frame.
  auto parsed = std::get<std::vector<Frame>>(parse_pack(damaged.body));
  std::size_t sound = 0;
  // Each frame is hashed again and compared with the hash it carries. All frames arrive, but
  // exactly one no longer matches.
  for (const auto& f : parsed) sound += chunk_hash(f.bytes) == f.hash ? 1 : 0;
  EXPECT_EQ(parsed.size(), hashes.size());
  EXPECT_EQ(sound, hashes.size() - 1);

  ASSERT_EQ(server
                ->control("POST", "/_control/files/faults",
                          {{"omit", {hashes[0]}}, {"extraFrame", true}, {"duplicate", true}, {"writeSize", 0}})
                .status,
            200);
  auto shaped = std::get<std::vector<Frame>>(parse_pack(post(bo, at("/chunks/fetch"), {{"chunks", hashes}}).body));
  std::map<std::string, int> seen;
  // Counted from the parsed list, since frames_of would merge the duplicates this step is about.
  for (const auto& f : shaped) ++seen[f.hash];
  // One chunk is left out, the others come twice, and one frame that was not asked for comes once.
  // With four hashes that makes 2 * 3 + 1 = 7 frames.
  EXPECT_EQ(shaped.size(), 2 * (hashes.size() - 1) + 1);
  EXPECT_FALSE(seen.contains(hashes[0]));
  EXPECT_EQ(seen[chunk_hash("a chunk nobody asked for")], 1);
  // The omit fault also applies to signed URLs, where the chunk is missing from the list.
  EXPECT_EQ(post(bo, at("/chunks/urls"), {{"chunks", hashes}}).json()["urls"].size(), hashes.size() - 1);

  ASSERT_EQ(server->control("DELETE", "/_control/files/faults").status, 200);
  EXPECT_EQ(frames_of(post(bo, at("/chunks/fetch"), {{"chunks", hashes}}).body).size(), hashes.size());
}

TEST_F(Transfers, BatchesBeyondTheClientsLimitsAreRefused) {
  // Builds n distinct hashes in ascending order from the texts "0", "1" and so on. The sorting
  // matters for manifest ids, which are refused when out of order.
  auto hashes = [](std::size_t n) {
    json list = json::array();
    std::vector<std::string> sorted;
    for (std::size_t i = 0; i < n; ++i) sorted.push_back(chunk_hash(std::to_string(i)));
    std::sort(sorted.begin(), sorted.end());
    for (auto& h : sorted) list.push_back(h);
    return list;
  };
  json a = hashes(2);
  // The size cases come in pairs, one at the limit and one just past it. None of these hashes was
  // uploaded, and a batch within the limit still answers 200, so unknown entries are no reason to
  // refuse it.
  struct Case {
    std::string name, path, key;
    json list;
    int status;
  } cases[] = {
      {"1000 ids", "/contents/manifests", "ids", hashes(1000), 200},
      {"1001 ids", "/contents/manifests", "ids", hashes(1001), 400},
      {"ids out of order", "/contents/manifests", "ids", {a[1], a[0]}, 400},
      {"an id twice", "/contents/manifests", "ids", {a[0], a[0]}, 400},
      {"1000 fetched", "/chunks/fetch", "chunks", hashes(1000), 200},
      {"1001 fetched", "/chunks/fetch", "chunks", hashes(1001), 400},
      {"10000 asked", "/chunks/missing", "chunks", hashes(10000), 200},
      {"10001 asked", "/chunks/missing", "chunks", hashes(10001), 400},
  };
  for (const auto& c : cases) {
    Answer r = post(bo, at(c.path), {{c.key, c.list}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_FALSE(r.json().value("error", "").empty()) << c.name;
    }
  }

  // A hash asked twice is answered once.
  std::string held = "held chunk";
  std::string pack;
  append_frame(pack, chunk_hash(held), held);
  ASSERT_EQ(post_pack(bo, pack).status, 200);
  // Two entries are held and two were never uploaded. Unlike manifest ids, chunk lists may repeat
  // a hash: missing names a[0] once, and fetch sends one frame for the held chunk and leaves the
  // unknown one out.
  json twice = {chunk_hash(held), chunk_hash(held), a[0], a[0]};
  EXPECT_EQ(post(bo, at("/chunks/missing"), {{"chunks", twice}}).json()["missing"], json::array({a[0]}));
  auto fetched = parse_pack(post(bo, at("/chunks/fetch"), {{"chunks", twice}}).body);
  ASSERT_TRUE(std::holds_alternative<std::vector<Frame>>(fetched));
  EXPECT_EQ(std::get<std::vector<Frame>>(fetched).size(), 1u);
}

TEST_F(Transfers, SignedUrlsCarryChunksBothWays) {
  // Direct transfer is switched on for this project; in the first test the same flag is answered
  // as false.
  ASSERT_EQ(server->control("POST", "/_control/files/projects/" + project, {{"direct", true}}).status, 200);
  std::string bytes = "bytes through storage";
  std::string hash = chunk_hash(bytes);
  Answer missing = post(anna_desk, at("/chunks/missing"), {{"chunks", {hash}}});
  EXPECT_EQ(missing.json()["direct"], true);

  Answer targets = post(anna_desk, at("/chunks/uploads"), {{"chunks", {{{"hash", hash}, {"size", bytes.size()}}}}});
  ASSERT_EQ(targets.status, 200) << targets.body;
  json target = targets.json()["uploads"][0];
  auto [origin, path] = split_url(target["url"]);
  harness::Headers headers;
  // The upload must carry the headers handed out with the target, so they are copied as they came.
  for (const auto& [k, v] : target["headers"].items()) headers.emplace_back(k, v);
  EXPECT_EQ(harness::http_request(origin, "PUT", path, bytes, {}).status, 403);  // without its headers
  // Storage accepts wrong bytes of the right length with 200. The mismatch comes to light at the
  // next step, when the server is told the chunk is stored and still lists it as missing.
  EXPECT_EQ(harness::http_request(origin, "PUT", path, "bytes through st0rage", headers).status, 200);
  Answer damaged = post(anna_desk, at("/chunks/stored"), {{"chunks", {hash}}});
  EXPECT_EQ(damaged.json()["missing"], json::array({hash}));
  // The same target works again after a bad upload, so a client can retry without asking for a new
  // one.
  EXPECT_EQ(harness::http_request(origin, "PUT", path, bytes, headers).status, 200);
  Answer stored = post(anna_desk, at("/chunks/stored"), {{"chunks", {hash}}});
  // Counted as newly stored and not as already there, so the damaged attempt left no stored chunk
  // behind.
  EXPECT_EQ(stored.json(), (json{{"stored", 1}, {"already", 0}, {"missing", json::array()}}));

  // The unknown hash gets no URL and causes no error, so the answer can be shorter than the
  // request.
  Answer urls = post(bo, at("/chunks/urls"), {{"chunks", {hash, chunk_hash("unknown")}}});
  ASSERT_EQ(urls.json()["urls"].size(), 1u);
  auto [get_origin, get_path] = split_url(urls.json()["urls"][0]["url"]);
  Answer fetched = harness::http_request(get_origin, "GET", get_path);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, bytes);
  // Chunk URLs give the whole chunk whatever range is asked, and a clean request is no violation.
  for (const char* range : {"bytes=2-", "bytes=0-1,3-4"}) {
    Answer whole = harness::http_request(get_origin, "GET", get_path, "", {{"range", range}});
    EXPECT_EQ(whole.status, 200) << range;
    EXPECT_EQ(whole.body, bytes) << range;
  }
  // Clears the record so that the next three requests stand at indexes 0, 1 and 2.
  ASSERT_EQ(server->control("DELETE", "/_control/requests").status, 200);
  harness::http_request(get_origin, "GET", get_path);
  // A signed URL carries its own permission. Sending the user's token to it, or the client header
  // as in the next request, is recorded as a violation.
  harness::http_request(get_origin, "GET", get_path, "", {{"Authorization", "Bearer " + bo}});
  harness::http_request(get_origin, "GET", get_path, "", {{"X-Norvane-Client", "0.5.1"}});
  auto record = server->requests();
  ASSERT_TRUE(record) << record.error();
  ASSERT_EQ(record->size(), 3u);
  EXPECT_EQ((*record)[0]["violation"], false);
  EXPECT_EQ((*record)[1]["violation"], true);
  EXPECT_EQ((*record)[2]["violation"], true);
  EXPECT_EQ(harness::http_request(get_origin, "GET", get_path + "0").status, 403);  // signature broken

  // Ends the URLs handed out so far; one signed afterwards works again, as the next request shows.
  ASSERT_EQ(server->control("POST", "/_control/files", {{"expireUrls", true}}).status, 200);
  EXPECT_EQ(harness::http_request(get_origin, "GET", get_path).status, 403);
  // A URL signed now expires with its lifetime on the server's clock.
  auto [fresh_origin, fresh_path] =
      split_url(post(bo, at("/chunks/urls"), {{"chunks", {hash}}}).json()["urls"][0]["url"]);
  EXPECT_EQ(harness::http_request(fresh_origin, "GET", fresh_path).status, 200);
  // Moves the server's clock instead of waiting. The same URL answered 200 just before, so the 403
  // comes from the passed time alone.
  ASSERT_TRUE(server->advance_clock(std::chrono::seconds(901)));
  EXPECT_EQ(harness::http_request(fresh_origin, "GET", fresh_path).status, 403);
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// Starts its own server because TLS is chosen in the start options, and so has to set up its
// admin, project and chunk itself.
TEST(TransfersOverTls, HttpsApiHandsOutHttpsStorageSignedByTheStorageAuthority) {
  harness::Options options;
  options.tls = true;
  auto started = harness::TestServer::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(s.storage_authority());
  std::string token = (*s.setup_admin("@root", "root-password-1"))["token"];
  std::string project = (*s.seed_project("Game", {"@root"}))["id"];
  std::string pack;
  append_frame(pack, chunk_hash("tls"), "tls");
  ASSERT_EQ(harness::http_request(s.https_origin(), "POST", "/api/projects/" + project + "/chunks", pack,
                                  {{"Authorization", "Bearer " + token}, {"Content-Type", std::string(kPackMediaType)}})
                .status,
            200);
  // Asks for a newly signed URL on each call, over the HTTPS or the plain API. The scheme of the
  // storage URL is expected to follow that of the API.
  auto url = [&](bool https) {
    return s.api("POST", "/api/projects/" + project + "/chunks/urls", {{"chunks", {chunk_hash("tls")}}}, token, https)
        .json()["urls"][0]["url"]
        .get<std::string>();
  };
  EXPECT_TRUE(url(false).starts_with(s.storage_origin() + "/store/chunk/")) << url(false);
  std::string secure = url(true);
  ASSERT_TRUE(secure.starts_with(s.storage_https_origin() + "/store/chunk/")) << secure;
  // The storage certificate checks out against the storage authority, host name included.
  auto [origin, path] = split_url(secure);
  Answer fetched = harness::http_request(origin, "GET", path, "", {}, s.storage_authority()->cert.string());
  EXPECT_EQ(fetched.status, 200) << fetched.error;
  EXPECT_EQ(fetched.body, "tls");
  // A switch keeps plain storage behind the HTTPS API, for clients that must refuse it.
  ASSERT_EQ(s.control("POST", "/_control/files", {{"httpsStorage", false}}).status, 200);
  EXPECT_TRUE(url(true).starts_with(s.storage_origin() + "/store/chunk/")) << url(true);
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// Upload targets are refused when the announced chunks do not fit, also when their sizes only seem to
// fit because their sum passes the largest number.
TEST_F(Transfers, UploadTargetsBeyondTheQuotaAreRefusedHoweverLargeTheSizes) {
  ASSERT_EQ(server->control("POST", "/_control/limits", {{"storage_quota", 1000}}).status, 200);
  // Two sizes of 2^63 add up to 2^64, which wraps to 0 in 64 bits and would seem to fit a quota of
  // 1000.
  const std::uint64_t half = std::uint64_t{1} << 63;
  const json ref_a = {{"hash", std::string(64, 'a')}, {"size", half}};
  const json ref_b = {{"hash", std::string(64, 'b')}, {"size", half}};
  // One byte over the quota, so this is refused without any overflow.
  const json ref_c = {{"hash", std::string(64, 'c')}, {"size", 1001}};
  for (const json& refs : {json{ref_a, ref_b}, json{ref_c}, json{ref_a, ref_b, ref_c}}) {
    SCOPED_TRACE(refs.dump());
    Answer a = post(bo, at("/chunks/uploads"), {{"chunks", refs}});
    EXPECT_EQ(a.status, 507) << a.body;
    EXPECT_EQ(a.json().value("code", ""), "storage-limit");
  }
  // Exactly the quota still fits, which also shows that the refused requests before it used up no
  // space.
  EXPECT_EQ(post(bo, at("/chunks/uploads"), {{"chunks", {{{"hash", std::string(64, 'd')}, {"size", 1000}}}}}).status,
            200);
}

}  // namespace
}  // namespace testserver
