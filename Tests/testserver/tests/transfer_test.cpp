// Chunks, contents, packs and signed chunk URLs over real sockets.
#include "project_fixture.h"

namespace testserver {
namespace {

using Transfers = ProjectFixture;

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
  EXPECT_EQ(first_id, content_id([&] {
              std::vector<ChunkRef> refs;
              for (const auto& c : cut_all(original)) refs.push_back({c.hash, c.size});
              return refs;
            }()));
  EXPECT_GT(first_sent, original.size());

  std::string edited = original;
  edited[12u << 20] ^= 0x20;
  std::string second_id = push_content(anna_desk, edited, &second_sent);
  EXPECT_NE(second_id, first_id);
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
  for (const auto& c : manifest["chunks"]) rebuilt += frames[c["hash"]];
  EXPECT_TRUE(rebuilt == edited);
}

TEST_F(Transfers, RefusesDamagedUploadsAndUnknownChunks) {
  std::string good = "a chunk of bytes", bad = "another chunk";
  std::string pack;
  append_frame(pack, chunk_hash(good), good);
  append_frame(pack, chunk_hash(bad), "another chunK");  // damaged on the way: dropped, the rest kept
  ASSERT_EQ(post_pack(anna_desk, pack).status, 200);
  Answer missing = post(anna_desk, at("/chunks/missing"), {{"chunks", {chunk_hash(good), chunk_hash(bad)}}});
  EXPECT_EQ(missing.json()["missing"], json::array({chunk_hash(bad)}));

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
  EXPECT_TRUE(cut.status == 0 || cut.body.size() < 1000 + 1) << cut.status;

  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"corrupt", 1}, {"writeSize", 35}}).status, 200);
  Answer damaged = post(bo, at("/chunks/fetch"), {{"chunks", hashes}});
  ASSERT_EQ(damaged.status, 200);
  auto parsed = std::get<std::vector<Frame>>(parse_pack(damaged.body));
  std::size_t sound = 0;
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
  for (const auto& f : shaped) ++seen[f.hash];
  EXPECT_EQ(shaped.size(), 2 * (hashes.size() - 1) + 1);
  EXPECT_FALSE(seen.contains(hashes[0]));
  EXPECT_EQ(seen[chunk_hash("a chunk nobody asked for")], 1);
  EXPECT_EQ(post(bo, at("/chunks/urls"), {{"chunks", hashes}}).json()["urls"].size(), hashes.size() - 1);

  ASSERT_EQ(server->control("DELETE", "/_control/files/faults").status, 200);
  EXPECT_EQ(frames_of(post(bo, at("/chunks/fetch"), {{"chunks", hashes}}).body).size(), hashes.size());
}

TEST_F(Transfers, SignedUrlsCarryChunksBothWays) {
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
  for (const auto& [k, v] : target["headers"].items()) headers.emplace_back(k, v);
  EXPECT_EQ(harness::http_request(origin, "PUT", path, bytes, {}).status, 403);  // without its headers
  EXPECT_EQ(harness::http_request(origin, "PUT", path, "bytes through st0rage", headers).status, 200);
  Answer damaged = post(anna_desk, at("/chunks/stored"), {{"chunks", {hash}}});
  EXPECT_EQ(damaged.json()["missing"], json::array({hash}));
  EXPECT_EQ(harness::http_request(origin, "PUT", path, bytes, headers).status, 200);
  Answer stored = post(anna_desk, at("/chunks/stored"), {{"chunks", {hash}}});
  EXPECT_EQ(stored.json(), (json{{"stored", 1}, {"already", 0}, {"missing", json::array()}}));

  Answer urls = post(bo, at("/chunks/urls"), {{"chunks", {hash, chunk_hash("unknown")}}});
  ASSERT_EQ(urls.json()["urls"].size(), 1u);
  auto [get_origin, get_path] = split_url(urls.json()["urls"][0]["url"]);
  Answer fetched = harness::http_request(get_origin, "GET", get_path);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, bytes);
  EXPECT_EQ(harness::http_request(get_origin, "GET", get_path + "0").status, 403);  // signature broken

  ASSERT_EQ(server->control("POST", "/_control/files", {{"expireUrls", true}}).status, 200);
  EXPECT_EQ(harness::http_request(get_origin, "GET", get_path).status, 403);
  // A URL signed now expires with its lifetime on the server's clock.
  auto [fresh_origin, fresh_path] =
      split_url(post(bo, at("/chunks/urls"), {{"chunks", {hash}}}).json()["urls"][0]["url"]);
  EXPECT_EQ(harness::http_request(fresh_origin, "GET", fresh_path).status, 200);
  ASSERT_TRUE(server->advance_clock(std::chrono::seconds(901)));
  EXPECT_EQ(harness::http_request(fresh_origin, "GET", fresh_path).status, 403);
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

TEST(TransfersOverTls, SignedUrlsStayOnPlainStorageUnlessAsked) {
  harness::Options options;
  options.tls = true;
  auto started = harness::TestServer::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  std::string token = (*s.setup_admin("@root", "root-password-1"))["token"];
  std::string project = (*s.seed_project("Game", {"@root"}))["id"];
  std::string pack;
  append_frame(pack, chunk_hash("tls"), "tls");
  ASSERT_EQ(harness::http_request(s.https_origin(), "POST", "/api/projects/" + project + "/chunks", pack,
                                  {{"Authorization", "Bearer " + token}, {"Content-Type", std::string(kPackMediaType)}})
                .status,
            200);
  auto url = [&] {
    return s.api("POST", "/api/projects/" + project + "/chunks/urls", {{"chunks", {chunk_hash("tls")}}}, token, true)
        .json()["urls"][0]["url"]
        .get<std::string>();
  };
  EXPECT_TRUE(url().starts_with(s.storage_origin() + "/store/chunk/")) << url();
  ASSERT_EQ(s.control("POST", "/_control/files", {{"httpsStorage", true}}).status, 200);
  EXPECT_TRUE(url().starts_with(s.storage_https_origin() + "/store/chunk/")) << url();
  auto [origin, path] = split_url(url());
  EXPECT_EQ(harness::http_request(origin, "GET", path).body, "tls");
}

}  // namespace
}  // namespace testserver
