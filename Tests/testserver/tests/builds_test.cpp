// Whole-file build uploads, jobs and downloads over real sockets.
#include "project_fixture.h"

namespace testserver {
namespace {

using Builds = ProjectFixture;

// Takes one file from a broken upload through its check job to a resumed download. Each stage uses
// ids or state from the one before, so the steps can't be reordered.
TEST_F(Builds, UploadResumesAfterADroppedPart) {
  // The part size cuts the file into three parts. With jobPolls at 1 the job answers "running" to
  // one poll before it finishes, which leaves time to look at the state in between.
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 4096}, {"jobPolls", 1}}).status, 200);
  const std::string file = noise(10000, 3);  // parts of 4096, 4096 and 1808 bytes
  json start = {{"name", "Game"}, {"platform", "linux"}, {"size", file.size()}, {"sha256", chunk_hash(file)}};
  Answer first = post(anna_desk, "/api/build-uploads", start);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["exists"], false);
  EXPECT_EQ(first.json()["chunkSize"], 4096);
  std::string upload = first.json()["upload"];
  EXPECT_EQ(upload.size(), 16u);
  // substr cuts off at the end of the file, so part 2 starts at byte 8192 and yields the last 1808
  // bytes without a special case.
  auto put = [&](int part) {
    return server->raw("PUT", "/api/build-uploads/" + upload + "/chunks/" + std::to_string(part),
                       file.substr(part * 4096, 4096),
                       {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + anna_desk}});
  };
  EXPECT_EQ(put(0).status, 200);
  // The fault matches part 1 alone, and "before" means that the part is lost: it shows up as
  // missing below. The fault does not last, as the same part goes through later.
  ASSERT_TRUE(
      server->add_fault({{"method", "PUT"}, {"path", "/api/build-uploads/{upload}/chunks/1"}, {"drop", "before"}}));
  EXPECT_EQ(put(1).status, 0);  // the connection dropped

  // Part 1 was dropped and part 2 was never sent, so the answer names both. The refusal leaves the
  // upload open for more parts.
  Answer early = post(anna_desk, "/api/build-uploads/" + upload + "/complete", nullptr);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.json()["code"], "upload-incomplete");
  EXPECT_EQ(early.json()["missing"], json::array({1, 2}));

  // Starting the same file again resumes the same upload with what arrived.
  Answer again = post(anna_desk, "/api/build-uploads", start);
  EXPECT_EQ(again.json()["exists"], true);
  EXPECT_EQ(again.json()["upload"], upload);
  EXPECT_EQ(again.json()["received"], json::array({0}));
  // One full part has arrived, hence 4096 bytes.
  EXPECT_EQ(get(anna_desk, "/api/builds").json()["pending"]["receivedBytes"], 4096);
  EXPECT_EQ(put(1).status, 200);
  EXPECT_EQ(put(2).status, 200);

  Answer done = post(anna_desk, "/api/build-uploads/" + upload + "/complete", nullptr);
  ASSERT_EQ(done.status, 200) << done.body;
  std::string job = done.json()["job"]["id"];
  EXPECT_EQ(done.json()["job"]["state"], "running");
  // Uses up the job's single running poll; the next poll of the job must answer "done".
  json polled = get(anna_desk, "/api/jobs/" + job).json()["job"];
  EXPECT_EQ(polled["state"], "running");
  EXPECT_EQ(get(anna_desk, "/api/builds").json()["count"], 0);  // not before its check is done
  polled = get(anna_desk, "/api/jobs/" + job).json()["job"];
  ASSERT_EQ(polled["state"], "done");
  std::string build = polled["result"]["build"]["id"];
  // A finished upload is no longer pending and has moved to the list of builds.
  EXPECT_EQ(get(anna_desk, "/api/builds").json()["pending"], nullptr);
  EXPECT_EQ(get(anna_desk, "/api/builds").json()["count"], 1);

  // The download redirects to storage, which resumes a matching partial download.
  Answer redirect = get(bo, "/api/builds/" + build + "/download");
  ASSERT_EQ(redirect.status, 302);
  // The etag is the file's SHA-256 in quotes, so a client can tell whether a partial download
  // belongs to the same content.
  EXPECT_EQ(redirect.header("etag"), "\"" + chunk_hash(file) + "\"");
  auto [origin, path] = split_url(redirect.header("location"));
  EXPECT_TRUE(harness::http_request(origin, "GET", path).body == file);
  // An open range runs to the end of the file. The end in content-range is inclusive: bytes 9000
  // to 9999 are the last 1000 of 10000.
  Answer rest = harness::http_request(origin, "GET", path, "", {{"range", "bytes=9000-"}});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.header("content-range"), "bytes 9000-9999/10000");
  EXPECT_TRUE(rest.body == file.substr(9000));
  // The last byte is number 9999, so a range starting at 10000 holds nothing and answers 416.
  EXPECT_EQ(harness::http_request(origin, "GET", path, "", {{"range", "bytes=10000-"}}).status, 416);

  // A resuming client asks the API with range and if-range: still the redirect, then 206 from storage.
  Answer redirect_again = resume_download(bo, "/api/builds/" + build + "/download", 5, redirect.header("etag"));
  ASSERT_EQ(redirect_again.status, 302) << redirect_again.body;
  EXPECT_EQ(redirect_again.header("etag"), redirect.header("etag"));
  // The API does not answer the range itself. An empty content-range shows that it leaves this to
  // storage, where the client repeats the range.
  EXPECT_EQ(redirect_again.header("content-range"), "");
  auto [again_origin, again_path] = split_url(redirect_again.header("location"));
  Answer tail = harness::http_request(again_origin, "GET", again_path, "", {{"range", "bytes=5-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == file.substr(5));

  // A download dropped in the middle resumes from where it broke.
  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"cutAfter", 6000}}).status, 200);
  Answer broken = harness::http_request(origin, "GET", path);
  // A cut connection may show as no status at all or as a body that is too short, so either is
  // accepted.
  EXPECT_TRUE(broken.status == 0 || broken.body.size() < file.size()) << broken.status;
  // The if-range value matches the stored file, so storage sends just the missing 4000 bytes.
  // Joined to the first 6000 they must give the whole file.
  Answer resumed =
      harness::http_request(origin, "GET", path, "", {{"range", "bytes=6000-"}, {"if-range", redirect.header("etag")}});
  EXPECT_EQ(resumed.status, 206);
  EXPECT_TRUE(file.substr(0, 6000) + resumed.body == file);
  EXPECT_EQ(harness::http_request(origin, "GET", path, "", {{"range", "bytes=6000-"}, {"if-range", "\"old\""}}).status,
            200);  // another version: the whole file again
}

// Parts are checked for length on arrival, but their content is judged when the whole file is
// hashed, so damage shows in the job and not in the PUT.
TEST_F(Builds, ADamagedUploadFailsItsJob) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 4}}).status, 200);
  Answer first = post(bo, "/api/build-uploads",
                      {{"name", "Game"}, {"platform", "windows"}, {"size", 6}, {"sha256", chunk_hash("abcdef")}});
  std::string upload = first.json()["upload"];
  // The second part has the right length but a wrong byte. It is accepted, and the file becomes
  // "abcdeX" while the hash announced was that of "abcdef".
  for (auto [part, bytes] : {std::pair{0, "abcd"}, std::pair{1, "eX"}})
    EXPECT_EQ(server
                  ->raw("PUT", "/api/build-uploads/" + upload + "/chunks/" + std::to_string(part), bytes,
                        {{"Authorization", "Bearer " + bo}})
                  .status,
              200);
  // Six bytes in parts of four leave two for part 1, so three bytes are refused.
  EXPECT_EQ(server->raw("PUT", "/api/build-uploads/" + upload + "/chunks/1", "efg", {{"Authorization", "Bearer " + bo}})
                .status,
            400);  // not the part's length
  // Without jobPolls in the settings the job has already ended when the completion answers, so no
  // polling is needed.
  json job = post(bo, "/api/build-uploads/" + upload + "/complete", nullptr).json()["job"];
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error"]["code"], "bad-digest");
  EXPECT_EQ(get(bo, "/api/builds").json()["count"], 0);
  EXPECT_EQ(post(anna_desk, "/api/build-uploads/" + upload + "/complete", nullptr).status, 404);  // not hers
}

TEST_F(Builds, PendingShowsTheUploadTouchedLastAndThenTheNext) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 4}}).status, 200);
  // The text serves as both name and content, so each call announces a different file and opens an
  // upload of its own.
  auto start = [&](const std::string& bytes) {
    return post(bo, "/api/build-uploads",
                {{"name", bytes}, {"platform", "linux"}, {"size", bytes.size()}, {"sha256", chunk_hash(bytes)}})
        .json()["upload"]
        .get<std::string>();
  };
  // value() throws when the JSON is null, so this may be called only while an upload is pending.
  auto pending = [&] { return get(bo, "/api/builds").json()["pending"].value("upload", ""); };
  std::string older = start("older file");
  // The clock moves on so that the two uploads carry different times. Without the step, which of
  // them was touched last would not be clear.
  ASSERT_TRUE(server->advance_clock(std::chrono::seconds(2)));
  std::string newer = start("newer file");
  EXPECT_EQ(pending(), newer);
  ASSERT_TRUE(server->advance_clock(std::chrono::seconds(2)));
  // Sending a part counts as touching the upload, which puts the older one in front again.
  EXPECT_EQ(server->raw("PUT", "/api/build-uploads/" + older + "/chunks/0", "olde", {{"Authorization", "Bearer " + bo}})
                .status,
            200);
  EXPECT_EQ(pending(), older);
  EXPECT_EQ(server->api("DELETE", "/api/build-uploads/" + older, nullptr, bo).status, 200);
  EXPECT_EQ(pending(), newer);  // the other one is still there
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// With direct parts the client asks the API for one signed URL per part and sends the bytes there.
// Starting and completing the upload still go through the API.
TEST_F(Builds, DirectPartsTravelThroughSignedUrls) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 5}, {"directParts", true}}).status, 200);
  const std::string file = "backup bytes";  // parts "backu", "p byt", "es"
  Answer start = post(root, "/api/admin/backup-uploads", {{"size", file.size()}, {"sha256", chunk_hash(file)}});
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.json()["direct"], true);
  std::string upload = start.json()["upload"];
  // Backups are for administrators; bo's token is refused before any upload is opened.
  EXPECT_EQ(post(bo, "/api/admin/backup-uploads", {{"size", 1}, {"sha256", chunk_hash("x")}}).status, 403);

  Answer signed_parts = post(root, "/api/admin/backup-uploads/" + upload + "/parts", {{"parts", {0, 1, 2}}});
  ASSERT_EQ(signed_parts.status, 200) << signed_parts.body;
  // Twelve bytes in parts of five make three parts, numbered 0 to 2, so asking for part 3 is an
  // error.
  EXPECT_EQ(post(root, "/api/admin/backup-uploads/" + upload + "/parts", {{"parts", {3}}}).status, 400);
  json urls = signed_parts.json()["urls"];
  // The URLs are keyed by the part number as text. The PUT sends no authorization header: the URL
  // itself carries the permission.
  for (int part = 0; part < 3; ++part) {
    auto [origin, path] = split_url(urls[std::to_string(part)]);
    EXPECT_EQ(harness::http_request(origin, "PUT", path, file.substr(part * 5, 5)).status, 200) << part;
  }
  // The same URL and the same bytes worked a moment ago, so the 403 can only come from the 901
  // seconds that passed.
  auto [origin, path] = split_url(urls["0"]);
  ASSERT_TRUE(server->advance_clock(std::chrono::seconds(901)));
  EXPECT_EQ(harness::http_request(origin, "PUT", path, "backu").status, 403);  // expired

  // Expired URLs don't undo the parts that arrived in time, so the upload still completes.
  json job = post(root, "/api/admin/backup-uploads/" + upload + "/complete", nullptr).json()["job"];
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["kind"], "backup.check");
  EXPECT_EQ(job["result"]["backup"]["origin"], "uploaded");
  json listed = get(root, "/api/admin/backups").json()["backups"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["size"], file.size());
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// A completion refused because the check of a build of that name still runs leaves the upload as it
// was: it stays pending and completes once that check is over.
TEST_F(Builds, ACompletionRefusedWhileACheckRunsKeepsItsUpload) {
  // One running poll keeps the first job open long enough for the second completion to run into
  // it.
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 4}, {"jobPolls", 1}}).status, 200);
  auto upload = [&](const std::string& bytes, const std::string& platform) {
    Answer started =
        post(bo, "/api/build-uploads",
             {{"name", "Game"}, {"platform", platform}, {"size", bytes.size()}, {"sha256", chunk_hash(bytes)}});
    std::string id = started.json()["upload"];
    // The loop rounds up to whole parts: 11 bytes make three, and 13 bytes make four, the last
    // holding a single byte.
    for (std::size_t part = 0; part * 4 < bytes.size(); ++part)
      EXPECT_EQ(server
                    ->raw("PUT", "/api/build-uploads/" + id + "/chunks/" + std::to_string(part),
                          bytes.substr(part * 4, 4), {{"Authorization", "Bearer " + bo}})
                    .status,
                200);
    return id;
  };
  // Both builds are named "Game" and differ just in platform. The shared name is what makes the
  // second completion wait.
  std::string linux_build = upload("linux bytes", "linux"), windows_build = upload("windows bytes", "windows");
  Answer first = post(bo, "/api/build-uploads/" + linux_build + "/complete", nullptr);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string running = first.json()["job"]["id"];

  // The refusal carries the running job, so a client knows which one to wait for.
  Answer refused = post(bo, "/api/build-uploads/" + windows_build + "/complete", nullptr);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["code"], "job-running");
  EXPECT_EQ(refused.json()["job"]["id"], running);
  // The Linux upload was completed and is no longer pending; the refused Windows one must still be
  // there.
  json pending = get(bo, "/api/builds").json()["pending"];
  ASSERT_TRUE(pending.is_object()) << pending.dump();
  EXPECT_EQ(pending["upload"], windows_build);

  // This uses up the one running poll, so the next completion is accepted although no answer has
  // shown the job as "done" yet.
  ASSERT_EQ(get(bo, "/api/jobs/" + running).json()["job"]["state"], "running");  // its last running poll
  Answer again = post(bo, "/api/build-uploads/" + windows_build + "/complete", nullptr);
  ASSERT_EQ(again.status, 200) << again.body;
  std::string second = again.json()["job"]["id"];
  ASSERT_EQ(get(bo, "/api/jobs/" + second).json()["job"]["state"], "running");
  // The second poll finds the job finished. The platform proves that the result belongs to the
  // upload that was refused before.
  EXPECT_EQ(get(bo, "/api/jobs/" + second).json()["job"]["result"]["build"]["platform"], "windows");
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// A rename or platform change refused for any of its fields changes nothing, in the answer to the next
// read and after a restart alike.
TEST_F(Builds, ARefusedPatchLeavesTheBuildAsItWas) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 4}}).status, 200);
  const std::string bytes = "build!";
  Answer started = post(bo, "/api/build-uploads",
                        {{"name", "Game"}, {"platform", "windows"}, {"size", 6}, {"sha256", chunk_hash(bytes)}});
  std::string upload = started.json()["upload"];
  for (std::size_t part = 0; part * 4 < bytes.size(); ++part)
    ASSERT_EQ(server
                  ->raw("PUT", "/api/build-uploads/" + upload + "/chunks/" + std::to_string(part),
                        bytes.substr(part * 4, 4), {{"Authorization", "Bearer " + bo}})
                  .status,
              200);
  json job = post(bo, "/api/build-uploads/" + upload + "/complete", nullptr).json()["job"];
  ASSERT_EQ(job["state"], "done") << job.dump();
  const std::string build = job["result"]["build"]["id"];
  // Taken after the job is done and before the first patch, this is what each later read must
  // equal.
  const json listed = get(bo, "/api/builds").json()["builds"];

  // Each body joins one acceptable change with one bad value, so a server that stored the good
  // field before checking the other would be caught. The bad values are a number, a null and an
  // unknown platform.
  for (const json& body : {json{{"platform", "linux"}, {"name", 5}}, json{{"platform", "linux"}, {"name", nullptr}},
                           json{{"name", "Renamed"}, {"platform", "amiga"}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(server->api("PATCH", "/api/builds/" + build, body, bo).status, 400);
    EXPECT_EQ(get(bo, "/api/builds").json()["builds"], listed);
  }
  // After the restart the list comes from what was stored. A half-made change that was saved but
  // not shown would appear here.
  server->kill();
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(get(bo, "/api/builds").json()["builds"], listed);
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// An uploaded backup is listed once its check job shows "done", not while the check runs, and not at
// all when the check ends otherwise.
TEST_F(Builds, AnUploadedBackupIsListedOnceItsCheckIsDone) {
  // Each job must still be running after its completion, so that the loop below can choose how it
  // ends.
  ASSERT_EQ(server->control("POST", "/_control/files", {{"partSize", 4}, {"jobPolls", 1}}).status, 200);
  auto names = [&] {
    std::set<std::string> out;
    // The answer is held in a variable because a loop directly over an element of the temporary
    // JSON would read it after its destruction.
    const json listed = get(root, "/api/admin/backups").json();
    for (const auto& b : listed["backups"]) out.insert(b["name"].get<std::string>());
    return out;
  };
  // Polling moves a job forward: each call may use up a running answer, so the number of calls
  // below matters.
  auto poll = [&](const std::string& job) { return get(root, "/api/jobs/" + job).json()["job"]; };
  struct Case {
    const char* ending;
    bool listed;
  };
  // The three endings share one server, and earlier backups stay in its list. That is why the
  // checks look for a name and don't count entries.
  for (const Case& c : {Case{"done", true}, Case{"failed", false}, Case{"interrupted", false}}) {
    SCOPED_TRACE(c.ending);
    // The ending is part of the content, so each round uploads a file with its own hash.
    const std::string bytes = std::string("backup ending ") + c.ending;
    Answer started = post(root, "/api/admin/backup-uploads", {{"size", bytes.size()}, {"sha256", chunk_hash(bytes)}});
    ASSERT_EQ(started.status, 200) << started.body;
    std::string upload = started.json()["upload"];
    for (std::size_t part = 0; part * 4 < bytes.size(); ++part)
      ASSERT_EQ(server
                    ->raw("PUT", "/api/admin/backup-uploads/" + upload + "/chunks/" + std::to_string(part),
                          bytes.substr(part * 4, 4), {{"Authorization", "Bearer " + root}})
                    .status,
                200);
    json job = post(root, "/api/admin/backup-uploads/" + upload + "/complete", nullptr).json()["job"];
    ASSERT_EQ(job["state"], "running") << job.dump();
    // The job's target is the name under which the backup is going to be listed.
    const std::string id = job["id"], name = job["target"];
    const std::set<std::string> before = names();
    EXPECT_FALSE(before.contains(name));
    if (std::string(c.ending) == "failed") {
      ASSERT_EQ(server->control("POST", "/_control/files", {{"jobState", {{"id", id}, {"state", "failed"}}}}).status,
                200);
    } else if (std::string(c.ending) == "interrupted") {
      // Killing the server during the check is what produces this ending: after the restart the
      // job is still known and shows "interrupted".
      server->kill();
      ASSERT_TRUE(server->restart());
    } else {
      ASSERT_EQ(poll(id)["state"], "running");  // its last running poll
    }
    // The state is read before the list, because a backup counts as listed only once its job shows
    // "done".
    ASSERT_EQ(poll(id)["state"], c.ending);
    EXPECT_EQ(names().contains(name), c.listed);
    // A second restart shows that the outcome was stored: a finished backup stays listed, and a
    // failed or interrupted one does not turn up later.
    server->kill();
    ASSERT_TRUE(server->restart());
    EXPECT_EQ(names().contains(name), c.listed);
  }
}

}  // namespace
}  // namespace testserver
