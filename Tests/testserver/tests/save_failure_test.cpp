// What the server answers when it cannot save its state or write a file, and what a crash right after leaves.
#include "project_fixture.h"

#include <filesystem>
#include <functional>

namespace testserver {
namespace {

namespace fs = std::filesystem;

class FailedSaves : public ProjectFixture {
 protected:
  // Makes the next saves of the state fail: the journal grown past the size that calls for a whole
  // copy, and a folder standing where that copy is written.
  void break_saves() {
    const fs::path journal = server->data_dir() / "state.journal";
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    for (std::uint64_t seed = 1; fs::file_size(journal) <= (8u << 20); ++seed) {
      Answer put = server->raw(
          "PUT", "/api/account/avatar", png + noise(1u << 20, seed),
          {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + bo}, {"Content-Type", "image/png"}});
      ASSERT_EQ(put.status, 200) << put.body;
    }
    fs::create_directories(in_the_way());
  }
  fs::path in_the_way() const { return server->data_dir() / "state.json.tmp" / "in-the-way"; }
  void mend_saves() { fs::remove_all(in_the_way().parent_path()); }

  // A build of `bytes` through the whole upload and its check; its id.
  std::string upload_build(const std::string& bytes) {
    json start = {{"name", "Game"}, {"platform", "linux"}, {"size", bytes.size()}, {"sha256", chunk_hash(bytes)}};
    Answer started = post(anna_desk, "/api/build-uploads", start);
    EXPECT_EQ(started.status, 200) << started.body;
    std::string upload = started.json()["upload"];
    Answer part = server->raw("PUT", "/api/build-uploads/" + upload + "/chunks/0", bytes,
                              {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + anna_desk}});
    EXPECT_EQ(part.status, 200) << part.body;
    Answer done = post(anna_desk, "/api/build-uploads/" + upload + "/complete", nullptr);
    EXPECT_EQ(done.status, 200) << done.body;
    json job = done.json()["job"];
    EXPECT_EQ(job["state"], "done") << job.dump();
    return job["result"]["build"]["id"];
  }

  std::string fetch_build(const std::string& id) {
    Answer redirect = get(bo, "/api/builds/" + id + "/download");
    if (redirect.status != 302) return "status " + std::to_string(redirect.status);
    auto [origin, path] = split_url(redirect.header("location"));
    return harness::http_request(origin, "GET", path).body;
  }
};

// A change the server could not save is not answered as done, through the API or the control
// endpoint; once saving works again the state is saved whole.
TEST_F(FailedSaves, AChangeThatCannotBeSavedIsAnsweredAsAFailure) {
  add_file(anna_desk, "a.txt", "first");
  const std::vector<std::pair<const char*, std::function<Answer()>>> changes = {
      {"a checkout",
       [&] {
         return post(anna_desk, at("/checkout"), {{"paths", {"a.txt"}}});
       }},
      {"a profile change",
       [&] {
         return server->api("PATCH", "/api/account", {{"statusLine", "away"}}, bo);
       }},
      {"a control change",
       [&] {
         return server->control("POST", "/_control/devices", {{"handle", "@bo"}, {"id", "x"}});
       }},
  };
  break_saves();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Answer answer = change();
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json()["code"], "internal") << answer.body;
  }
  EXPECT_EQ(server->control("GET", "/_control/state").status, 200);  // a read keeps nothing
  mend_saves();
  ASSERT_EQ(post(anna_desk, at("/release"), {{"paths", {"a.txt"}}}).status, 200);
  json before = server->control("GET", "/_control/state").json();
  server->kill();
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->control("GET", "/_control/state").json(), before);
}

// Files the state names stay in place until a saved state no longer names them: a removal whose
// save failed, then a crash, leaves the build, the backup and the upload whole.
TEST_F(FailedSaves, FilesStayUntilTheSavedStateNoLongerNamesThem) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"jobPolls", 0}, {"partSize", 1u << 20}}).status, 200);
  add_file(anna_desk, "a.txt", "first");
  const std::string build_bytes = noise(5000, 4);
  const std::string build = upload_build(build_bytes);
  Answer made = post(root, "/api/admin/backups", {{"project", project}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string backup = made.json()["job"]["result"]["backup"]["name"];
  const std::string open_bytes = noise(3000, 5);
  json start = {
      {"name", "Later"}, {"platform", "linux"}, {"size", open_bytes.size()}, {"sha256", chunk_hash(open_bytes)}};
  const std::string upload = post(anna_desk, "/api/build-uploads", start).json()["upload"];
  ASSERT_EQ(server
                ->raw("PUT", "/api/build-uploads/" + upload + "/chunks/0", open_bytes,
                      {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + anna_desk}})
                .status,
            200);

  break_saves();
  EXPECT_NE(server->api("DELETE", "/api/builds/" + build, nullptr, root).status, 200);
  EXPECT_NE(server->api("DELETE", "/api/admin/backups/" + backup, {{"confirm", backup}}, root).status, 200);
  EXPECT_NE(server->api("DELETE", "/api/build-uploads/" + upload, nullptr, anna_desk).status, 200);
  server->kill();
  mend_saves();
  ASSERT_TRUE(server->restart());

  EXPECT_TRUE(fetch_build(build) == build_bytes);
  json verified = post(root, "/api/admin/backups/" + backup + "/verify", nullptr).json()["job"];
  EXPECT_EQ(verified["state"], "done") << verified.dump();
  EXPECT_EQ(verified["result"]["problems"], json::array()) << verified.dump();
  Answer finished = post(anna_desk, "/api/build-uploads/" + upload + "/complete", nullptr);
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.json()["job"]["state"], "done") << finished.body;
}

// A backup file that could not be written is not answered as made: neither a backup the server
// makes nor one uploaded whole, when a folder stands where its file goes.
TEST_F(FailedSaves, ABackupWhoseFileCannotBeWrittenIsNotListed) {
  add_file(anna_desk, "a.txt", "first");
  const fs::path backups = server->data_dir() / "files" / "backups";
  const std::vector<std::pair<const char*, std::function<Answer()>>> cases = {
      {"made by the server",
       [&] {
         // Its name ends in the id counter, which the job after it takes one past.
         Answer first = post(root, "/api/admin/backups", {{"project", project}});
         EXPECT_EQ(first.status, 200) << first.body;
         std::string name = first.json()["job"]["result"]["backup"]["name"];
         std::uint64_t counter = std::stoull(name.substr(name.size() - 8), nullptr, 16);
         char next[9];
         std::snprintf(next, sizeof next, "%08llx", static_cast<unsigned long long>(counter + 2));
         fs::create_directories(backups / (name.substr(0, name.size() - 8) + next) / "in-the-way");
         return post(root, "/api/admin/backups", {{"project", project}});
       }},
      {"uploaded",
       [&] {
         const std::string bytes = noise(3000, 6);
         Answer started =
             post(root, "/api/admin/backup-uploads", {{"size", bytes.size()}, {"sha256", chunk_hash(bytes)}});
         EXPECT_EQ(started.status, 200) << started.body;
         std::string upload = started.json()["upload"];
         EXPECT_EQ(server
                       ->raw("PUT", "/api/admin/backup-uploads/" + upload + "/chunks/0", bytes,
                             {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + root}})
                       .status,
                   200);
         fs::create_directories(backups / ("uploaded-" + upload) / "in-the-way");
         return post(root, "/api/admin/backup-uploads/" + upload + "/complete", nullptr);
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    json listed = get(root, "/api/admin/backups").json()["backups"];
    Answer made = make();
    EXPECT_EQ(made.json()["job"]["state"], nullptr) << made.body;  // no job, done or failed
    EXPECT_EQ(made.status, 500) << made.body;
    json now = get(root, "/api/admin/backups").json()["backups"];
    EXPECT_EQ(now.size(), listed.size() + (std::string(what) == "made by the server" ? 1 : 0)) << now.dump();
    for (const auto& b : now) {
      json verified = post(root, "/api/admin/backups/" + b["name"].get<std::string>() + "/verify", nullptr).json();
      EXPECT_EQ(verified["job"]["result"]["problems"], json::array()) << b.dump() << verified.dump();
    }
  }
}

}  // namespace
}  // namespace testserver
