// Build and backup transfers and job requests against the test server, followed through the
// transfer registry's events as a front end sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "async_testutil.h"
#include "content.h"
#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "daemon/server/transfers.h"
#include "engine.h"
#include "session.h"
#include "store/client.h"
#include "transfer_file/transfer_file.h"

namespace norvane::daemon::requests {
namespace {

namespace fs = std::filesystem;
namespace op = messages::op;
using ::testing::HasSubstr;
using testing::Served;
using Report = messages::event::Transfer;

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha_of(const std::string& text) {
  return protocol::content::hash_hex(protocol::content::as_bytes(text));
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string text_at(const json::Value& value, std::string_view key) {
  const auto* found = value.find(key);
  return found != nullptr && found->if_string() != nullptr ? *found->if_string() : std::string("<none>");
}

class Builds : public Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    state->transfers = server::new_transfer_registry([this](messages::Event event) {
      if (auto* report = std::get_if<Report>(&event)) {
        std::lock_guard lock(m_);
        reports_.push_back(*report);
        cv_.notify_all();
      }
    });
    origin = server->http_origin();
  }
  void TearDown() override {
    (void)server->clear_faults();
    if (state && state->transfers) state->transfers->cancel_all();
    // Every task has finished its entry before the fixture goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state && state->transfers && state->transfers->size() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Served::TearDown();
  }

  // The last report of a transfer, once it has ended.
  Report ended(const std::string& id_text) {
    const std::uint64_t id = std::stoull(id_text);
    std::unique_lock lock(m_);
    std::optional<Report> last;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& r : reports_)
        if (r.id == id && r.done) last = r;
      return last.has_value();
    });
    EXPECT_TRUE(last) << "transfer " << id << " never ended";
    return last.value_or(Report{});
  }
  // The running transfer's entry once `ready` holds for it.
  json::Value listed(const std::string& id, const std::function<bool(const json::Value&)>& ready = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto list = transfers(*state);
      for (const auto& entry : *list->find("active")->if_array())
        if (text_at(entry, "id") == id && (!ready || ready(entry))) return entry;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "transfer " << id << " isn't listed as wanted";
        return json::Value(nullptr);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    const auto p = dir / "files" / name;
    write(p, bytes);
    return p;
  }
  void switches(const nlohmann::json& body) {
    auto a = server->control("POST", "/_control/files", body);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  void fault(const nlohmann::json& f) {
    auto r = server->add_fault(f);
    ASSERT_TRUE(r) << r.error();
  }
  // Build `build`'s download answers `bytes` straight from the server and stalls after its first `sent`,
  // the connection left open.
  void stall_download_after(const std::string& build, const std::string& bytes, std::size_t sent) {
    fault({{"method", "GET"},
           {"path", "/api/builds/" + build + "/download"},
           {"status", 200},
           {"rawBody", bytes},
           {"contentType", "application/octet-stream"},
           {"headers", {{"ETag", "\"" + sha_of(bytes) + "\""}}},
           {"stallAfter", sent}});
  }
  // Holds the first part sent to `parts` until the faults are cleared: an upload stays listed while a
  // test looks at its entry, however quickly the rest would go.
  void hold_first_part(const std::string& parts) {
    fault({{"method", "PUT"}, {"path", parts}, {"hold", true}, {"count", 1}});
  }
  void release_parts() { ASSERT_TRUE(server->clear_faults()); }
  json::Value api_get(const std::string& path) {
    auto task = api(state, op::Api{origin, "GET", path, std::nullopt, std::nullopt, std::nullopt});
    auto passed = async::block_on(std::move(task));
    EXPECT_TRUE(passed.outcome) << passed.outcome.error().message;
    return passed.outcome ? *passed.outcome->find("body") : json::Value(nullptr);
  }
  // Starts a backup of a new project through the pass-through, its job running for `polls` polls.
  std::string backup_job(const std::string& project, int polls) {
    switches({{"jobPolls", polls}});
    auto seeded = server->seed_project(project, {"@boss"});
    EXPECT_TRUE(seeded) << seeded.error();
    if (!seeded) return "<none>";
    json::Value body(json::Value::Object{{"project", (*seeded)["id"].get<std::string>()}});
    auto task = api(state, op::Api{origin, "POST", "/api/admin/backups", std::move(body), std::nullopt, std::nullopt});
    auto created = async::block_on(std::move(task));
    EXPECT_TRUE(created.outcome) << created.outcome.error().message;
    const json::Value* job = created.outcome ? created.outcome->find("body")->find("job") : nullptr;
    return job != nullptr ? text_at(*job, "id") : "<none>";
  }
  std::string failure_of(const Outcome& outcome) {
    EXPECT_FALSE(outcome);
    return outcome ? std::string("<succeeded>") : outcome.error().message;
  }

  std::string origin;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

TEST_F(Builds, AnUploadedBuildDownloadsResumesAndIsChecked) {
  using namespace std::string_literals;
  switches({{"partSize", 65536}, {"jobPolls", 2}});
  const std::string bytes = random_text(5 * 65536 + 1000, 1);
  hold_first_part("/api/build-uploads/{u}/chunks/{p}");
  auto up = await(build_upload(state, op::BuildUpload{origin, file("game.bin", bytes).string(), "game", "linux"}));
  ASSERT_TRUE(up) << up.error().message;
  const std::string id = text_at(*up, "transfer");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);  // digits, as text
  const json::Value entry = listed(id);
  release_parts();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(text_at(entry, "build"), "upload");
  EXPECT_EQ(text_at(entry, "path"), "game");
  EXPECT_EQ(*entry.find("total")->if_u64(), bytes.size());
  const Report sent = ended(id);
  EXPECT_EQ(sent.error, std::nullopt);
  EXPECT_EQ(sent.kind, "upload");
  EXPECT_EQ(sent.build, "upload");

  std::string build;
  const json::Value builds = api_get("/api/builds");
  for (const auto& b : *builds.find("builds")->if_array()) build = text_at(b, "id");
  ASSERT_EQ(build.size(), 16u) << server::value_line(builds);

  // Cut part-way; the second request continues the partial file. The digest is written in capitals.
  const fs::path to = dir / "out" / "game.zip";
  auto cut_at = server->control("POST", "/_control/files/faults", {{"cutAfter", 100000}});
  ASSERT_EQ(cut_at.status, 200) << cut_at.body;
  auto first = await(build_download(state, op::BuildDownload{origin, build, upper(sha_of(bytes)), "", to.string()}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first->find("resumedFrom")->if_u64(), 0u);
  EXPECT_EQ(first->find("total"), nullptr);
  const Report cut = ended(text_at(*first, "transfer"));
  EXPECT_NE(cut.error, std::nullopt);
  EXPECT_EQ(cut.path, "game.zip");  // no name: the file name of `to`
  EXPECT_EQ(cut.to, to.string());
  EXPECT_EQ(cut.build, build);

  auto again =
      await(build_download(state, op::BuildDownload{origin, build, upper(sha_of(bytes)), "Game", to.string()}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again->find("resumedFrom")->if_u64(), 100000u);
  const Report done = ended(text_at(*again, "transfer"));
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.path, "Game");
  EXPECT_EQ(read_text(to), bytes);

  // A digest of other bytes ends the download with the mismatch and leaves no file.
  const fs::path wrong_to = dir / "out" / "wrong.zip";
  auto wrong =
      await(build_download(state, op::BuildDownload{origin, build, sha_of("other"), std::nullopt, wrong_to.string()}));
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_EQ(ended(text_at(*wrong, "transfer")).error, "the downloaded file doesn't match the build; download it again");
  EXPECT_FALSE(fs::exists(wrong_to));

  // A folder at the destination is refused before anything comes down beside it.
  const fs::path folder = dir / "out" / "Folder";
  fs::create_directories(folder);
  auto onto =
      await(build_download(state, op::BuildDownload{origin, build, sha_of(bytes), std::nullopt, folder.string()}));
  EXPECT_EQ(failure_of(onto), "'" + folder.string() + "' isn't a full path to save the build at.");
  if (onto) ended(text_at(*onto, "transfer"));
  EXPECT_FALSE(fs::exists(transfer_file::partial_path(folder)));

  // A NUL byte in the destination ends the path where the system reads it: "keep.txt\0.zip" would have
  // its partial and tag files at "keep.txt" itself.
  const fs::path kept = dir / "out" / "keep.txt";
  write(kept, "the user's own file");
  const std::string nul_to = kept.string() + "\0.zip"s;
  auto nul = await(build_download(state, op::BuildDownload{origin, build, sha_of(bytes), std::nullopt, nul_to}));
  EXPECT_EQ(failure_of(nul), "'" + nul_to + "' isn't a full path to save the build at.");
  if (nul) ended(text_at(*nul, "transfer"));
  EXPECT_EQ(read_text(kept), "the user's own file");
}

TEST_F(Builds, RequestsRefuseBadInputBeforeRegisteringAnything) {
  const std::string good_id(16, 'a');
  const std::string sha(64, 'a');
  const std::string from = file("x.bin", "x").string();
  const std::string nowhere = "http://127.0.0.1:9";
  struct Case {
    const char* what;
    async::Task<Outcome> task;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"capital platform", build_upload(state, op::BuildUpload{nowhere, from, "g", "Linux"}),
                   "'Linux' isn't a platform"});
  cases.push_back({"relative upload", build_upload(state, op::BuildUpload{origin, "files/x.bin", "g", "linux"}),
                   "'files/x.bin' isn't a full path to the file to send."});
  cases.push_back({"relative backup upload", backup_upload(state, op::BackupUpload{origin, "x.bak"}),
                   "'x.bak' isn't a full path to the file to send."});
  using namespace std::string_literals;
  const std::string nul_from = from + "\0.bin"s;
  cases.push_back({"upload named past a NUL", build_upload(state, op::BuildUpload{origin, nul_from, "g", "linux"}),
                   "'" + nul_from + "' isn't a full path to the file to send."});
  cases.push_back({"nobody signed in", build_upload(state, op::BuildUpload{nowhere, from, "g", "linux"}),
                   "not signed in to that server"});
  cases.push_back({"missing file", backup_upload(state, op::BackupUpload{origin, from + ".gone"}),
                   from + ".gone: No such file or directory"});
  cases.push_back({"relative build download",
                   build_download(state, op::BuildDownload{nowhere, good_id, sha, std::nullopt, "out/g.zip"}),
                   "'out/g.zip' isn't a full path to save the build at."});
  cases.push_back({"relative backup download", backup_download(state, op::BackupDownload{origin, "b", "b.bak"}),
                   "'b.bak' isn't a full path to save the backup at."});
  // A folder's own name: the whole file would come down only for its rename to fail.
  for (const char* last : {"..", "."}) {
    const std::string folder = (dir / "out" / last).string();
    cases.push_back({"build download to a folder",
                     build_download(state, op::BuildDownload{nowhere, good_id, sha, std::nullopt, folder}),
                     "'" + folder + "' isn't a full path to save the build at."});
    cases.push_back({"backup download to a folder", backup_download(state, op::BackupDownload{nowhere, "b", folder}),
                     "'" + folder + "' isn't a full path to save the backup at."});
  }
  // A folder that is there already: the file would come down whole beside it, and the rename onto it fail.
  const fs::path saved = dir / "out" / "Saved";
  fs::create_directories(saved / "inside");
  cases.push_back({"build download onto a folder",
                   build_download(state, op::BuildDownload{nowhere, good_id, sha, std::nullopt, saved.string()}),
                   "'" + saved.string() + "' isn't a full path to save the build at."});
  cases.push_back({"backup download onto a folder",
                   backup_download(state, op::BackupDownload{nowhere, "b", saved.string()}),
                   "'" + saved.string() + "' isn't a full path to save the backup at."});
  cases.push_back(
      {"capital build id",
       build_download(state, op::BuildDownload{origin, upper(good_id), sha, std::nullopt, (dir / "g.zip").string()}),
       "'AAAAAAAAAAAAAAAA' isn't a build or upload id"});
  cases.push_back(
      {"short digest",
       build_download(state, op::BuildDownload{origin, good_id, sha.substr(1), std::nullopt, (dir / "g.zip").string()}),
       "'" + sha.substr(1) + "' isn't a SHA-256 digest of 64 hexadecimal digits"});
  cases.push_back({"dotted backup name",
                   backup_download(state, op::BackupDownload{origin, ".b", (dir / "b.bak").string()}),
                   "'.b' isn't a backup name"});
  cases.push_back({"long backup name",
                   backup_download(state, op::BackupDownload{origin, std::string(129, 'b'), (dir / "b.bak").string()}),
                   "'" + std::string(129, 'b') + "' isn't a backup name"});
  cases.push_back(
      {"discard signed out", build_discard(state, op::BuildDiscard{nowhere, good_id}), "not signed in to that server"});
  for (auto& c : cases) EXPECT_EQ(failure_of(await(std::move(c.task))), c.error) << c.what;

  // The server's refusals come back as their text; nothing is left registered, and nothing on disk: not
  // the partial file, nor the folders a destination named that weren't there.
  auto missing = await(
      build_download(state, op::BuildDownload{origin, good_id, sha, std::nullopt, (dir / "new" / "g.zip").string()}));
  EXPECT_FALSE(failure_of(missing).empty());
  EXPECT_FALSE(fs::exists(dir / "new"));
  auto no_backup = await(backup_download(
      state, op::BackupDownload{origin, std::string(128, 'b'), (dir / "fresh" / "kept" / "b.bak").string()}));
  EXPECT_FALSE(failure_of(no_backup).empty());
  EXPECT_FALSE(fs::exists(dir / "fresh"));
  // A folder that was there stays, with what it held.
  write(dir / "out" / "keep.txt", "k");
  auto into_existing = await(
      build_download(state, op::BuildDownload{origin, good_id, sha, std::nullopt, (dir / "out" / "g.zip").string()}));
  EXPECT_FALSE(failure_of(into_existing).empty());
  EXPECT_TRUE(fs::exists(dir / "out" / "keep.txt"));
  EXPECT_FALSE(fs::exists(dir / "out" / "g.zip.part"));
  EXPECT_EQ(state->transfers->size(), 0u);
  EXPECT_EQ(server::value_line(*transfers(*state)), R"({"active":[]})");
}

TEST_F(Builds, ABackupGoesUpAndComesBackWhileItsDestinationIsItsOwn) {
  const std::string bytes = random_text(70000, 2);
  hold_first_part("/api/admin/backup-uploads/{u}/chunks/{p}");
  auto up = await(backup_upload(state, op::BackupUpload{origin, file("nightly.bak", bytes).string()}));
  ASSERT_TRUE(up) << up.error().message;
  const json::Value entry = listed(text_at(*up, "transfer"));
  release_parts();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(text_at(entry, "path"), "nightly.bak");
  EXPECT_EQ(*entry.find("backup")->if_bool(), true);
  EXPECT_TRUE(entry.find("build")->is_null());
  EXPECT_EQ(ended(text_at(*up, "transfer")).error, std::nullopt);
  const auto backups = api_get("/api/admin/backups");
  ASSERT_EQ(backups.find("backups")->if_array()->size(), 1u);
  const std::string name = text_at(backups.find("backups")->if_array()->front(), "name");

  // While a download holds the destination, a second one to it is refused, one elsewhere is not.
  const fs::path to = dir / "restore" / "nightly.bak";
  const std::string path = "/api/admin/backups/" + name + "/download";
  {
    auto client = state->engine->store()->client_for(origin);
    ASSERT_TRUE(client);
    auto asking = session::token(*state->engine->store(), origin, "boss");
    auto token = async::block_on(std::move(asking));
    ASSERT_TRUE(token);
    auto opening = transfer_file::open_download(*client, *token, path, to);
    auto holding = async::block_on(std::move(opening));
    ASSERT_TRUE(holding) << holding.error().text();
    auto same = await(backup_download(state, op::BackupDownload{origin, name, to.string()}));
    EXPECT_THAT(failure_of(same), HasSubstr("is being downloaded already"));
    auto build_there = await(build_download(
        state, op::BuildDownload{origin, std::string(16, 'b'), std::string(64, 'b'), std::nullopt, to.string()}));
    EXPECT_THAT(failure_of(build_there), HasSubstr("is being downloaded already"));
    const fs::path other = dir / "restore" / "copy.bak";
    auto elsewhere = await(backup_download(state, op::BackupDownload{origin, name, other.string()}));
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_EQ(ended(text_at(*elsewhere, "transfer")).error, std::nullopt);
    EXPECT_EQ(read_text(other), bytes);
  }
  auto got = await(backup_download(state, op::BackupDownload{origin, name, to.string()}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got->find("resumedFrom")->if_u64(), 0u);
  EXPECT_EQ(*got->find("total")->if_u64(), bytes.size());
  const Report done = ended(text_at(*got, "transfer"));
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(done.backup);
  EXPECT_EQ(done.path, name);
  EXPECT_EQ(read_text(to), bytes);
}

TEST_F(Builds, ADiscardChecksTheIdAndStopsOnlyTheUploadItNames) {
  switches({{"partSize", 65536}});
  // Parts are held: the uploads wait with their ids known.
  fault({{"method", "PUT"}, {"path", "/api/build-uploads/{u}/chunks/{p}"}, {"hold", true}, {"count", 0}});
  fault({{"method", "PUT"}, {"path", "/api/admin/backup-uploads/{u}/chunks/{p}"}, {"hold", true}, {"count", 0}});
  const std::string bytes = random_text(3 * 65536, 3);
  const std::string from = file("held.bin", bytes).string();
  auto up = await(build_upload(state, op::BuildUpload{origin, from, "held", "linux"}));
  ASSERT_TRUE(up) << up.error().message;
  const std::string id = text_at(*up, "transfer");
  const std::string upload =
      text_at(listed(id, [](const json::Value& e) { return e.find("upload")->is_string(); }), "upload");
  ASSERT_EQ(upload.size(), 16u);

  // The same file again gets the same server upload: the second transfer stops, the first goes on.
  auto twice = await(build_upload(state, op::BuildUpload{origin, from, "held", "linux"}));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(ended(text_at(*twice, "transfer")).error, "held is already uploading.");

  // A build upload of this service that has no upload id yet is not the one a discard names.
  auto waiting = state->transfers->begin_build("upload", "other", 1, "upload", std::nullopt, std::nullopt);
  EXPECT_EQ(failure_of(await(build_discard(state, op::BuildDiscard{origin, "NOT-AN-ID"}))),
            "'NOT-AN-ID' isn't a build or upload id");
  auto discarded = await(build_discard(state, op::BuildDiscard{origin, upload}));
  ASSERT_TRUE(discarded) << discarded.error().message;
  EXPECT_EQ(server::value_line(*discarded), "{}");
  EXPECT_EQ(ended(id).error, "cancelled");
  EXPECT_FALSE(waiting.token.is_set());
  state->transfers->finish_ok(waiting.id);
  const json::Value builds = api_get("/api/builds");
  EXPECT_TRUE(builds.find("pending")->is_null());

  // A backup upload has no upload id to discard it by; `cancel` stops it.
  auto backup = await(backup_upload(state, op::BackupUpload{origin, file("held.bak", bytes).string()}));
  ASSERT_TRUE(backup) << backup.error().message;
  listed(text_at(*backup, "transfer"));
  EXPECT_TRUE(cancel(*state, op::Cancel{text_at(*backup, "transfer")}));
  EXPECT_EQ(ended(text_at(*backup, "transfer")).error, "cancelled");
}

TEST_F(Builds, AServiceStoppingMidDownloadKeepsThePartialFileToResumeFrom) {
  switches({{"partSize", 65536}, {"jobPolls", 1}});
  std::string bytes(200000, 'a');
  std::mt19937 gen(7);
  for (char& c : bytes) c = static_cast<char>('a' + gen() % 26);
  auto up = await(build_upload(state, op::BuildUpload{origin, file("long.bin", bytes).string(), "long", "linux"}));
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_EQ(ended(text_at(*up, "transfer")).error, std::nullopt);
  std::string build;
  const json::Value builds = api_get("/api/builds");
  for (const auto& b : *builds.find("builds")->if_array()) build = text_at(b, "id");
  ASSERT_EQ(build.size(), 16u) << server::value_line(builds);

  // The file comes straight from the server and stops after its first 50000 bytes, the connection open.
  constexpr std::size_t kSent = 50000;
  stall_download_after(build, bytes, kSent);
  const fs::path to = dir / "out" / "long.zip";
  const fs::path partial = transfer_file::partial_path(to);
  auto first = await(build_download(state, op::BuildDownload{origin, build, sha_of(bytes), "", to.string()}));
  ASSERT_TRUE(first) << first.error().message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while (fs::file_size(partial, ec) < kSent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(fs::file_size(partial, ec), kSent);

  // The service stops as it does at shut-down: the stop first, then every transfer.
  state->stop.cancel();
  state->transfers->cancel_all();
  EXPECT_NE(ended(text_at(*first, "transfer")).error, std::nullopt);
  release_parts();
  EXPECT_EQ(fs::file_size(partial, ec), kSent) << ec.message();
  EXPECT_TRUE(fs::exists(transfer_file::tag_path(partial)));

  // Started again, the download carries on from there.
  auto again = await(build_download(state, op::BuildDownload{origin, build, sha_of(bytes), "", to.string()}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again->find("resumedFrom")->if_u64(), kSent);
  EXPECT_EQ(ended(text_at(*again, "transfer")).error, std::nullopt);
  EXPECT_TRUE(read_text(to) == bytes);
}

TEST_F(Builds, ADestinationThatIsAnotherDownloadsPartialFileIsRefused) {
  switches({{"partSize", 65536}, {"jobPolls", 1}});
  std::mt19937 gen(8);
  std::string bytes(120000, 'a');
  for (char& c : bytes) c = static_cast<char>('a' + gen() % 26);
  auto up = await(build_upload(state, op::BuildUpload{origin, file("held.bin", bytes).string(), "held", "linux"}));
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_EQ(ended(text_at(*up, "transfer")).error, std::nullopt);
  const std::string other_bytes = random_text(70000, 9);
  auto other_up =
      await(build_upload(state, op::BuildUpload{origin, file("other.bin", other_bytes).string(), "other", "linux"}));
  ASSERT_TRUE(other_up) << other_up.error().message;
  ASSERT_EQ(ended(text_at(*other_up, "transfer")).error, std::nullopt);
  std::string held;
  std::string other;
  const json::Value builds = api_get("/api/builds");
  for (const auto& b : *builds.find("builds")->if_array())
    (text_at(b, "name") == "held" ? held : other) = text_at(b, "id");
  ASSERT_EQ(held.size(), 16u) << server::value_line(builds);
  ASSERT_EQ(other.size(), 16u) << server::value_line(builds);

  // One download is held part-way while another is asked for whose destination is the first one's
  // partial file or its tag file, or the other way round.
  struct Case {
    const char* what;
    std::string held_to;
    std::string other_to;
  };
  const fs::path out = dir / "out";
  const std::vector<Case> cases{
      {"onto the partial file", (out / "a.zip").string(), (out / "a.zip.part").string()},
      {"partial onto the destination", (out / "b.zip.part").string(), (out / "b.zip").string()},
      {"onto the tag file", (out / "c.zip").string(), (out / "c.zip.part.tag").string()},
  };
  constexpr std::size_t kSent = 50000;
  for (const auto& c : cases) {
    stall_download_after(held, bytes, kSent);
    const fs::path partial = transfer_file::partial_path(c.held_to);
    auto first = await(build_download(state, op::BuildDownload{origin, held, sha_of(bytes), "", c.held_to}));
    ASSERT_TRUE(first) << first.error().message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (fs::file_size(partial, ec) < kSent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(fs::file_size(partial, ec), kSent) << c.what;

    auto second = await(build_download(state, op::BuildDownload{origin, other, sha_of(other_bytes), "", c.other_to}));
    if (second) {
      ADD_FAILURE() << c.what << ": a second download shares a file with the running one";
      ended(text_at(*second, "transfer"));
    } else {
      EXPECT_THAT(second.error().message, HasSubstr("is being downloaded already")) << c.what;
    }
    // The first one's partial file is still its own.
    EXPECT_TRUE(read_text(partial) == bytes.substr(0, kSent)) << c.what;
    EXPECT_TRUE(cancel(*state, op::Cancel{text_at(*first, "transfer")}));
    ended(text_at(*first, "transfer"));
    release_parts();
  }
}

TEST_F(Builds, CancelFindsOnlyARunningTransfersId) {
  auto entry = state->transfers->begin_build("download", "b.zip", 9, std::string(16, 'c'), std::nullopt, "/tmp/b");
  for (std::string text : {"", "+", "12a", "99999999999999999999999", "-1"})
    EXPECT_EQ(failure_of(cancel(*state, op::Cancel{text})), "no transfer with that id is running") << text;
  EXPECT_FALSE(entry.token.is_set());
  EXPECT_TRUE(cancel(*state, op::Cancel{std::to_string(entry.id)}));
  EXPECT_TRUE(entry.token.is_set());
  // The same build downloads once at a time, whatever the destination.
  EXPECT_EQ(failure_of(await(build_download(
                state, op::BuildDownload{origin, std::string(16, 'c'), std::string(64, 'c'), "B", "/tmp/elsewhere"}))),
            "B is already downloading.");
  state->transfers->finish_ok(entry.id);
}

TEST_F(Builds, AJobIsFollowedWhileRunning) {
  const std::string job_id = backup_job("jobs", 2);
  ASSERT_NE(job_id, "<none>");

  // Two answers of 503 on the way are ridden out.
  fault({{"method", "GET"}, {"path", "/api/jobs/{job}"}, {"status", 503}, {"count", 2}});
  auto followed = await(job(state, op::Job{origin, job_id}));
  ASSERT_TRUE(followed) << followed.error().message;
  const json::Value* record = followed->find("job");
  EXPECT_EQ(text_at(*record, "state"), "done");
  EXPECT_NE(record->find("result"), nullptr);
  std::size_t polls = 0;
  for (const auto& r : server->requests().value_or(nlohmann::json::array()))
    if (r.value("method", "") == "GET" && r.value("target", "") == "/api/jobs/" + job_id) ++polls;
  EXPECT_GE(polls, 4u);  // two refused, then running until done

  // A job id in capitals is asked for; the server's 404 is the failure, with its code.
  auto unknown = await(job(state, op::Job{origin, "ABCDEF"}));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message.empty());
  EXPECT_NE(unknown.error().extra.find("code"), nullptr);
  EXPECT_EQ(failure_of(await(job(state, op::Job{origin, "12-4"}))), "that isn't a job id");
  auto signed_out = await(job(state, op::Job{"http://127.0.0.1:9", "abc"}));
  EXPECT_EQ(failure_of(signed_out), "not signed in to that server");
  EXPECT_EQ(text_at(signed_out.error().extra, "code"), "not-signed-in");
}

TEST_F(Builds, AStoppingServiceAnswersAWaitingJob) {
  const std::string job_id = backup_job("long", 1000);
  ASSERT_NE(job_id, "<none>");
  // The service stops while the request waits between two looks at the job; the clock stands still,
  // so only the stop can end the wait.
  async::testing::ManualClockScope manual;
  auto waiting = std::async(std::launch::async, [&] { return await(job(state, op::Job{origin, job_id})); });
  ASSERT_TRUE(manual.clock.wait_for_sleep(std::chrono::seconds(1)));
  state->stop.cancel();
  auto stopped = waiting.get();
  EXPECT_EQ(failure_of(stopped),
            "the Norvane daemon is stopping; the job carries on on the server, so ask again once the daemon is back");
}

// A server answering 503 is asked again each second for up to 600 s on the runtime's clock, and then
// its refusal is the answer: with the clock standing still between looks, only its moving ends the wait.
TEST_F(Builds, AJobTheServerKeepsRefusingIsGivenUpAfterTenMinutes) {
  const std::string job_id = backup_job("resting", 1000);
  ASSERT_NE(job_id, "<none>");
  fault({{"method", "GET"},
         {"path", "/api/jobs/{job}"},
         {"status", 503},
         {"error", "The server is resting."},
         {"code", "resting"},
         {"count", 0}});
  async::testing::ManualClockScope manual;
  auto waiting = std::async(std::launch::async, [&] { return await(job(state, op::Job{origin, job_id})); });
  const auto second = std::chrono::milliseconds(1000);
  // The first refusal starts the window; at 599 s the request still waits for its next look.
  for (const auto step : {std::chrono::milliseconds(1000), std::chrono::milliseconds(598000)}) {
    ASSERT_TRUE(manual.clock.wait_for_sleep(second));
    manual.clock.advance(step);
  }
  ASSERT_TRUE(manual.clock.wait_for_sleep(second));
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  manual.clock.advance(second);
  const bool answered = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!answered) state->stop.cancel();
  auto refused = waiting.get();
  ASSERT_TRUE(answered) << "the request was still asking after 600 s of the runtime's clock";
  EXPECT_EQ(failure_of(refused), "The server is resting.");
  EXPECT_EQ(text_at(refused.error().extra, "code"), "resting");
}

// The service stops while a look at the job is still on its way (the server holds it): the request is
// answered at once, not once the look has timed out and the next pause has begun.
TEST_F(Builds, AStoppingServiceAnswersAJobWhoseLookIsOnItsWay) {
  const std::string job_id = backup_job("held", 1000);
  ASSERT_NE(job_id, "<none>");
  auto held = server->add_fault({{"method", "GET"}, {"path", "/api/jobs/{job}"}, {"hold", true}});
  ASSERT_TRUE(held) << held.error();
  auto waiting = std::async(std::launch::async, [&] { return await(job(state, op::Job{origin, job_id})); });
  const auto asked = [&] {
    for (const auto& r : server->requests().value_or(nlohmann::json::array()))
      if (r.value("method", "") == "GET" && r.value("target", "") == "/api/jobs/" + job_id) return true;
    return false;
  };
  bool arrived = false;
  for (int i = 0; i < 6000 && !(arrived = asked()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state->stop.cancel();
  // Well inside the look's own time-out; the held look is let go only after.
  const bool answered = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release");
  auto stopped = waiting.get();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(answered) << "the stop waited for the server's answer";
  EXPECT_EQ(failure_of(stopped),
            "the Norvane daemon is stopping; the job carries on on the server, so ask again once the daemon is back");
}

}  // namespace
}  // namespace norvane::daemon::requests
