// What survives a restart of the server, and server backups, over real sockets.
#include "project_fixture.h"

namespace testserver {
namespace {

using RestartAndBackups = ProjectFixture;

TEST_F(RestartAndBackups, ProjectStateAndChunksSurviveARestart) {
  const std::string bytes = noise(1u << 20, 9);
  add_file(anna_desk, "big.bin", bytes);
  ASSERT_EQ(post(anna_desk, at("/checkout"), {{"paths", {"big.bin"}}}).status, 200);
  ASSERT_EQ(server->control("POST", "/_control/files", {{"jobPolls", 5}}).status, 200);
  Answer started = post(root, "/api/admin/backups", {{"project", project}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string job = started.json()["job"]["id"];
  json tree = get(bo, at("/tree")).json(), locks = get(bo, at("/locks")).json(),
       feed = get(bo, at("/feed?after=0")).json();

  ASSERT_TRUE(server->restart());
  EXPECT_EQ(get(bo, at("/tree")).json(), tree);
  EXPECT_EQ(get(bo, at("/locks")).json(), locks);
  EXPECT_EQ(get(bo, at("/feed?after=0")).json(), feed);
  EXPECT_EQ(get(root, "/api/jobs/" + job).json()["job"]["state"], "interrupted");

  std::string id = tree["files"][0]["hash"];
  json manifest = post(bo, at("/contents/manifests"), {{"ids", {id}}}).json()["manifests"][id];
  json hashes = json::array();
  for (const auto& c : manifest["chunks"]) hashes.push_back(c["hash"]);
  auto frames = std::get<std::vector<Frame>>(parse_pack(post(bo, at("/chunks/fetch"), {{"chunks", hashes}}).body));
  std::string rebuilt;
  for (const auto& f : frames) rebuilt += f.bytes;
  EXPECT_TRUE(rebuilt == bytes);
}

TEST_F(RestartAndBackups, BackupRestoresIntoANewProject) {
  add_file(anna_desk, "a.txt", "first");
  Answer made = post(root, "/api/admin/backups", {{"project", project}});
  ASSERT_EQ(made.status, 200) << made.body;
  json backup = made.json()["job"]["result"]["backup"];
  std::string name = backup["name"];
  EXPECT_EQ(backup["projectName"], "Game");
  EXPECT_EQ(post(bo, "/api/admin/backups", {{"project", project}}).status, 403);

  json verified = post(root, "/api/admin/backups/" + name + "/verify", nullptr).json()["job"];
  EXPECT_EQ(verified["result"]["problems"], json::array());
  EXPECT_TRUE(get(root, "/api/admin/backups").json()["backups"][0].contains("verifiedAt"));

  EXPECT_EQ(post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Game"}}).status, 409);
  json restored = post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Game again"}}).json()["job"];
  ASSERT_EQ(restored["state"], "done") << restored.dump();
  std::string copy = restored["result"]["project"]["id"];
  // The copy has the history and files but no members: the seeded members can't read it.
  EXPECT_EQ(get(bo, "/api/projects/" + copy + "/tree").status, 403);

  Answer redirect = get(root, "/api/admin/backups/" + name + "/download");
  ASSERT_EQ(redirect.status, 302);
  auto [origin, path] = split_url(redirect.header("location"));
  EXPECT_EQ(harness::http_request(origin, "GET", path).body.size(), backup["size"].get<std::size_t>());
  Answer resumed = resume_download(root, "/api/admin/backups/" + name + "/download", 5, redirect.header("etag"));
  EXPECT_EQ(resumed.status, 302) << resumed.body;
  EXPECT_EQ(resumed.header("etag"), redirect.header("etag"));

  EXPECT_EQ(server->api("DELETE", "/api/admin/backups/" + name, {{"confirm", "nope"}}, root).status, 400);
  EXPECT_EQ(server->api("DELETE", "/api/admin/backups/" + name, {{"confirm", name}}, root).status, 200);
  EXPECT_EQ(get(root, "/api/admin/backups").json()["backups"], json::array());
}

}  // namespace
}  // namespace testserver
