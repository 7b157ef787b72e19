// What survives a restart of the server, and server backups, over real sockets.
#include "project_fixture.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testserver {
namespace {

using RestartAndBackups = ProjectFixture;

// Covers a restart without a kill before it: the file tree, locks and feed must read the same
// afterwards, and the file's bytes must still be obtainable chunk by chunk.
TEST_F(RestartAndBackups, ProjectStateAndChunksSurviveARestart) {
  const std::string bytes = noise(1u << 20, 9);
  add_file(anna_desk, "big.bin", bytes);
  ASSERT_EQ(post(anna_desk, at("/checkout"), {{"paths", {"big.bin"}}}).status, 200);
  // With five polls to go, and none made before the restart, the backup job is sure to be still
  // running when the server stops.
  ASSERT_EQ(server->control("POST", "/_control/files", {{"jobPolls", 5}}).status, 200);
  Answer started = post(root, "/api/admin/backups", {{"project", project}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string job = started.json()["job"]["id"];
  // The answers to compare with are taken after the last change to the project, so nothing but the
  // restart lies between the two readings.
  json tree = get(bo, at("/tree")).json(), locks = get(bo, at("/locks")).json(),
       feed = get(bo, at("/feed?after=0")).json();

  ASSERT_TRUE(server->restart());
  EXPECT_EQ(get(bo, at("/tree")).json(), tree);
  EXPECT_EQ(get(bo, at("/locks")).json(), locks);
  EXPECT_EQ(get(bo, at("/feed?after=0")).json(), feed);
  EXPECT_EQ(get(root, "/api/jobs/" + job).json()["job"]["state"], "interrupted");

  // The file is fetched the way a client would do it: the tree gives the content id, the manifest
  // gives its chunk hashes in file order, and the fetch returns the chunks as one pack.
  std::string id = tree["files"][0]["hash"];
  json manifest = post(bo, at("/contents/manifests"), {{"ids", {id}}}).json()["manifests"][id];
  json hashes = json::array();
  for (const auto& c : manifest["chunks"]) hashes.push_back(c["hash"]);
  // If the pack does not parse, std::get throws and the test fails. The frames are joined as they
  // arrive, so the result is right only if the pack keeps the order of the requested hashes.
  auto frames = std::get<std::vector<Frame>>(parse_pack(post(bo, at("/chunks/fetch"), {{"chunks", hashes}}).body));
  std::string rebuilt;
  for (const auto& f : frames) rebuilt += f.bytes;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
  EXPECT_TRUE(rebuilt == bytes);
}

// Each kind of change, then a crash (nothing saved at exit) and a start: the state read back is the
// state the server had, including parts changed after an earlier start read them back.
TEST_F(RestartAndBackups, EveryAnsweredChangeSurvivesACrash) {
  auto state = [&] { return server->control("GET", "/_control/state").json(); };
  // An ASSERT inside a lambda leaves just that lambda, so after a failed step the loop below still
  // goes on to its kill and comparison.
  auto files_control = [&](const json& body) {
    ASSERT_EQ(server->control("POST", "/_control/files/projects/" + project, body).status, 200);
  };
  // These carry ids from one step to later ones, so the steps depend on their order: the submit
  // has to be opened before it gets more changes or is abandoned.
  std::string open_id, tools;
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"a file added", [&] { add_file(anna_desk, "a.txt", "first"); }},
      {"a second file and revision", [&] { add_file(bo, "b.bin", noise(300000, 3)); }},
      {"a lock",
       [&] {
         ASSERT_EQ(post(anna_desk, at("/checkout"), {{"paths", {"a.txt"}}}).status, 200);
       }},
      {"an open submit with changes",
       [&] {
         // These are the same bytes as a.txt, so the server should hold the chunk already and the
         // step is about the submit, not about new content.
         std::string id = push_content(bo, "first");
         open_id = post(bo, at("/submits"), {{"description", "later"}}).json()["submit"];
         json change = {{"op", "add"}, {"path", "n1.txt"}, {"hash", id}, {"size", 5}};
         ASSERT_EQ(post(bo, at("/submits/" + open_id + "/changes"), {{"changes", {change}}}).status, 200);
       }},
      {"more changes to it",
       [&] {
         std::string id = push_content(bo, "first");
         json change = {{"op", "add"}, {"path", "n2.txt"}, {"hash", id}, {"size", 5}};
         ASSERT_EQ(post(bo, at("/submits/" + open_id + "/changes"), {{"changes", {change}}}).status, 200);
       }},
      {"the lock released",
       [&] {
         ASSERT_EQ(post(anna_desk, at("/release"), {{"paths", {"a.txt"}}}).status, 200);
       }},
      {"the submit abandoned",
       [&] { ASSERT_EQ(server->api("DELETE", at("/submits/" + open_id), nullptr, bo).status, 200); }},
      {"events dropped",
       [&] {
         files_control({{"dropFeedThrough", 1}});
       }},
      {"a new epoch",
       [&] {
         files_control({{"resetFeed", "e2"}});
       }},
      {"an event after it", [&] { add_file(anna_desk, "d.txt", "later"); }},
      {"availability",
       [&] {
         ASSERT_EQ(server->api("PUT", "/api/availability", {{"slots", {1, 2}}}, bo).status, 200);
       }},
      {"a second project", [&] { tools = (*server->seed_project("Tools", {"@bo"}))["id"]; }},
      {"its content",
       [&] {
         // The helpers build their paths from project, so it points to the second project while
         // the file is added and is put back afterwards. The file is added as @bo, the one member
         // that project was seeded with.
         std::string game = std::exchange(project, tools);
         add_file(bo, "tool.txt", "tool");
         project = game;
       }},
      {"that project deleted",
       [&] {
         ASSERT_EQ(server->api("DELETE", "/api/admin/projects/" + tools, {{"confirm", "Tools"}}, root).status, 200);
       }},
      {"a session ended",
       [&] {
         // This ends the session behind the token in bo, so a step that uses that token has to
         // come before it.
         ASSERT_EQ(server->api("POST", "/api/logout", {{"forgetDevice", false}}, bo).status, 200);
       }},
  };
  // Killing after each step, not once at the end, makes each start read a state that the previous
  // run had itself read back and then changed.
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    json before = state();
    server->kill();
    ASSERT_TRUE(server->restart());
    // A mismatch stops the test here, since later steps would build on a wrong state; the trace
    // names the step that caused it.
    ASSERT_EQ(state(), before);
  }
}

// Writers keep changing the state while the server is killed: every change it answered is there after
// the next start, whichever write the kill cut short.
TEST_F(RestartAndBackups, AKillWhileSavingLosesNothingAnswered) {
  // The mutex guards answered, which four writers append to while the main thread waits for it to
  // grow.
  std::mutex mu;
  std::condition_variable enough;
  std::vector<std::string> answered;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each device id is unique, such as w2-17, so one lost write cannot be hidden by another.
      // The count is just an upper bound; the kill is meant to end the loop long before.
      for (int i = 0; i < 5000; ++i) {
        std::string device = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (server->control("POST", "/_control/devices", {{"handle", "@bo"}, {"id", device}}).status != 200)
          return;  // the server is gone
        // A device is noted only after its 200. One whose request was cut off is not noted, and
        // may be saved or not.
        std::lock_guard lock(mu);
        answered.push_back(device);
        enough.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    // Waiting for 200 answers puts the kill in the middle of steady writing. The lock is released
    // before the kill, so writers can go on noting answers while it happens.
    enough.wait(lock, [&] { return answered.size() >= 200; });
  }
  server->kill();
  // Writers must have stopped before the restart, or they could go on writing to the new run.
  // After the joins, answered can be read without the lock.
  for (auto& t : writers) t.join();
  ASSERT_TRUE(server->restart());
  json devices = server->control("GET", "/_control/state").json()["devices"];
  // Devices are keyed by handle, a newline and the device id. Extra devices are allowed, since a
  // change may be saved without its answer having arrived.
  for (const auto& device : answered) EXPECT_TRUE(devices.contains("@bo\n" + device)) << device;
}

TEST_F(RestartAndBackups, BackupRestoresIntoANewProject) {
  add_file(anna_desk, "a.txt", "first");
  Answer made = post(root, "/api/admin/backups", {{"project", project}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The job is already finished in the answer that starts it, so its result can be read without
  // polling.
  json backup = made.json()["job"]["result"]["backup"];
  std::string name = backup["name"];
  EXPECT_EQ(backup["projectName"], "Game");
  // Being a member of the project is not enough: @bo belongs to it but is no administrator.
  EXPECT_EQ(post(bo, "/api/admin/backups", {{"project", project}}).status, 403);

  json verified = post(root, "/api/admin/backups/" + name + "/verify", nullptr).json()["job"];
  EXPECT_EQ(verified["result"]["problems"], json::array());
  EXPECT_TRUE(get(root, "/api/admin/backups").json()["backups"][0].contains("verifiedAt"));

  // The original project still holds the name Game, so restoring under that name is a conflict.
  EXPECT_EQ(post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Game"}}).status, 409);
  json restored = post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Game again"}}).json()["job"];
  ASSERT_EQ(restored["state"], "done") << restored.dump();
  std::string copy = restored["result"]["project"]["id"];
  // The copy has the history and files but no members: the seeded members can't read it.
  EXPECT_EQ(get(bo, "/api/projects/" + copy + "/tree").status, 403);

  Answer redirect = get(root, "/api/admin/backups/" + name + "/download");
  ASSERT_EQ(redirect.status, 302);
  auto [origin, path] = split_url(redirect.header("location"));
  // The redirect target is fetched without a token, and its length must equal the size the backup
  // was listed with.
  EXPECT_EQ(harness::http_request(origin, "GET", path).body.size(), backup["size"].get<std::size_t>());
  // Even with a range and a matching tag the API answers with the redirect, not with part of the
  // file, and the tag must stay the same for a client to resume.
  Answer resumed = resume_download(root, "/api/admin/backups/" + name + "/download", 5, redirect.header("etag"));
  EXPECT_EQ(resumed.status, 302) << resumed.body;
  EXPECT_EQ(resumed.header("etag"), redirect.header("etag"));

  EXPECT_EQ(server->api("DELETE", "/api/admin/backups/" + name, {{"confirm", "nope"}}, root).status, 400);
  EXPECT_EQ(server->api("DELETE", "/api/admin/backups/" + name, {{"confirm", name}}, root).status, 200);
  EXPECT_EQ(get(root, "/api/admin/backups").json()["backups"], json::array());
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// A restore refused because one of the same backup still runs makes no project.
TEST_F(RestartAndBackups, ARestoreRefusedWhileAnotherRunsMakesNoProject) {
  add_file(anna_desk, "a.txt", "first");
  Answer made = post(root, "/api/admin/backups", {{"project", project}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string name = made.json()["job"]["result"]["backup"]["name"];
  // Set only after the backup is made, so that the backup finishes at once and the restore stays
  // running.
  ASSERT_EQ(server->control("POST", "/_control/files", {{"jobPolls", 1}}).status, 200);
  Answer first = post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Copy one"}});
  ASSERT_EQ(first.status, 200) << first.body;

  // A different project name makes sure that the conflict comes from the running job and not from
  // a name in use.
  Answer refused = post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Copy two"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["code"], "job-running");
  EXPECT_EQ(refused.json()["job"]["id"], first.json()["job"]["id"]);
  std::vector<std::string> names;
  json projects = get(root, "/api/admin/projects").json()["projects"];
  for (const auto& p : projects) names.push_back(p["name"]);
  // The first restore's project is listed while its job still runs; the refused one must not have
  // left its own.
  EXPECT_EQ(names, (std::vector<std::string>{"Copy one", "Game"}));
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// A backup file in this server's format whose contents or history can't be read (uploaded from
// elsewhere, or damaged) fails its restore job and leaves no project behind.
TEST_F(RestartAndBackups, AnUnreadableBackupRestoresNoProject) {
  // Sends the whole file as chunk 0 and returns the name of the backup it became. Completing the
  // upload must succeed even for the damaged files, so that the damage comes to light in the
  // restore.
  auto upload_backup = [&](const std::string& bytes) {
    Answer started = post(root, "/api/admin/backup-uploads", {{"size", bytes.size()}, {"sha256", chunk_hash(bytes)}});
    EXPECT_EQ(started.status, 200) << started.body;
    std::string upload = started.json()["upload"];
    EXPECT_EQ(server
                  ->raw("PUT", "/api/admin/backup-uploads/" + upload + "/chunks/0", bytes,
                        {{"Authorization", "Bearer " + root}})
                  .status,
              200);
    json job = post(root, "/api/admin/backup-uploads/" + upload + "/complete", nullptr).json()["job"];
    EXPECT_EQ(job["state"], "done") << job.dump();
    return job["target"].get<std::string>();
  };
  auto project_names = [&] {
    std::vector<std::string> names;
    const json projects = get(root, "/api/admin/projects").json()["projects"];
    for (const auto& p : projects) names.push_back(p["name"]);
    return names;
  };
  auto backup_file = [](json rest) {
    rest["format"] = "norvane-testserver-backup-1";
    rest["projectName"] = "Game";
    return rest;
  };
  // In turn: a history that is a number, a content entry with a size but no chunks, and no
  // contents at all.
  const json damaged[] = {
      backup_file({{"contents", json::object()}, {"history", 5}}),
      backup_file({{"contents", {{"c1", {{"size", 3}}}}}, {"history", json::array()}}),
      backup_file({{"history", json::array()}}),
  };
  for (const json& file : damaged) {
    SCOPED_TRACE(file.dump());
    const std::string name = upload_backup(file.dump());
    Answer restored = post(root, "/api/admin/backups/" + name + "/restore", {{"projectName", "Copy"}});
    // The request is accepted and the failure shows in the job. Each round can reuse the name Copy
    // because no failed restore may leave a project holding it.
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.json()["job"]["state"], "failed");
    EXPECT_EQ(restored.json()["job"]["error"]["code"], "bad-backup");
    EXPECT_EQ(project_names(), std::vector<std::string>{"Game"});
  }
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// A backup being made joins the list, and a check marks its backup verified, once the job shows
// "done": not while it runs, and not when a restart interrupts it (the page then says to try again).
TEST_F(RestartAndBackups, BackupJobsTakeEffectOnceDone) {
  add_file(anna_desk, "a.txt", "first");
  auto listed = [&] {
    std::map<std::string, bool> verified;  // name -> has verifiedAt
    const json backups = get(root, "/api/admin/backups").json()["backups"];
    for (const auto& b : backups) verified[b["name"]] = b.contains("verifiedAt");
    return verified;
  };
  // With 0 a job is finished in the answer that starts it; with 1 the first look still shows it
  // running and the second shows its end.
  auto job_polls = [&](int n) { ASSERT_EQ(server->control("POST", "/_control/files", {{"jobPolls", n}}).status, 200); };
  for (const char* ending : {"done", "interrupted"}) {
    SCOPED_TRACE(ending);
    job_polls(0);
    Answer first = post(root, "/api/admin/backups", {{"project", project}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string checked = first.json()["job"]["result"]["backup"]["name"];
    // Taken while the backup in checked is made but not verified, so its entry here is false.
    const auto before = listed();
    job_polls(1);
    json made = post(root, "/api/admin/backups", {{"project", project}}).json()["job"];
    json check = post(root, "/api/admin/backups/" + checked + "/verify", nullptr).json()["job"];
    ASSERT_EQ(made["state"], "running") << made.dump();
    ASSERT_EQ(check["state"], "running") << check.dump();
    EXPECT_EQ(listed(), before);
    if (std::string(ending) == "done") {
      // This look uses up the one poll each job has left, so the next look, below, finds it done.
      // The other branch spends no poll and lets the kill interrupt both jobs.
      for (const json* job : {&made, &check})
        ASSERT_EQ(get(root, "/api/jobs/" + (*job)["id"].get<std::string>()).json()["job"]["state"], "running");
    } else {
      server->kill();
      ASSERT_TRUE(server->restart());
    }
    json made_end = get(root, "/api/jobs/" + made["id"].get<std::string>()).json()["job"];
    json check_end = get(root, "/api/jobs/" + check["id"].get<std::string>()).json()["job"];
    ASSERT_EQ(made_end["state"], ending);
    ASSERT_EQ(check_end["state"], ending);
    auto expected = before;
    // Done adds the new backup unverified and marks the checked one. Interrupted must change
    // nothing, so expected stays equal to before.
    if (std::string(ending) == "done") {
      expected[made_end["result"]["backup"]["name"]] = false;
      expected[checked] = true;
    }
    EXPECT_EQ(listed(), expected);
    // The jobs took effect during plain GET requests, so a second kill checks that those effects
    // were saved as well.
    server->kill();
    ASSERT_TRUE(server->restart());
    EXPECT_EQ(listed(), expected);
  }
}

}  // namespace
}  // namespace testserver
