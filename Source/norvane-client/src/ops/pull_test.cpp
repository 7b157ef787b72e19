// Pull against the test server: a real workspace on disk, its state database, and the request record.
#include "ops/pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content.h"
#include "ops/testutil.h"
#include "transfer/files.h"
#include "workspace/workspace.h"

namespace norvane::ops::pull {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;

class PullScenario : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.start()); }
  OpResult<PullResult> run(std::vector<std::string> paths = {}, bool force = false) {
    return async::block_on(pull(*s.ws, std::move(paths), force));
  }
  std::shared_ptr<const StatesSnapshot> refresh() {
    return async::block_on([](WorkspaceState& ws) -> async::Task<std::shared_ptr<const StatesSnapshot>> {
      auto guard = co_await workspace::lock_state(ws);
      auto r = co_await workspace::refresh_states(ws, *guard, std::nullopt);
      co_return r ? *r : nullptr;
    }(*s.ws));
  }
  // The server view brought up to date, then the workspace refreshed, as a status does.
  std::shared_ptr<const StatesSnapshot> current() {
    return async::block_on([](WorkspaceState& ws) -> async::Task<std::shared_ptr<const StatesSnapshot>> {
      auto guard = co_await workspace::lock_state(ws);
      auto r = co_await current_states(ws, guard);
      co_return r ? *r : nullptr;
    }(*s.ws));
  }
  Scenario s;
};

TEST_F(PullScenario, BringsServerFilesReadOnlyAndLeavesAnEmptyStatus) {
  const auto rev = s.commit({{"a.txt", "alpha"}, {"art/deep/b.png", "beta"}, {"other/c.txt", "gamma"}});
  const auto since = s.mark();
  auto first = run({"art", "a.txt"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_THAT(first->pulled, ElementsAre("a.txt", "art/deep/b.png"));
  EXPECT_EQ(first->up_to_date, 0u);
  EXPECT_EQ(s.read("a.txt"), "alpha");
  EXPECT_EQ(s.read("art/deep/b.png"), "beta");
  EXPECT_FALSE(s.read("other/c.txt"));
  EXPECT_FALSE(s.writable("a.txt"));
  EXPECT_FALSE(s.writable("art/deep/b.png"));
  EXPECT_EQ(s.stored_base(), (std::map<std::string, std::int64_t>{{"a.txt", rev}, {"art/deep/b.png", rev}}));
  // Nothing but reads: the tree, the locks, the manifests and the chunks.
  EXPECT_TRUE(s.calls(since, "POST", "/checkout").empty());
  EXPECT_EQ(s.calls(since, "POST", "/contents/manifests").size(), 1u);

  auto whole = run();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_THAT(whole->pulled, ElementsAre("other/c.txt"));
  EXPECT_EQ(whole->up_to_date, 2u);
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->pulled.empty());
  EXPECT_EQ(again->up_to_date, 3u);
  auto snap = refresh();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->comparison.states.empty());
}

TEST_F(PullScenario, FileDeletedOnTheServerGoesWithItsEmptyFolders) {
  s.commit({{"keep.txt", "k"}, {"art/deep/gone.txt", "g"}, {"art/edited.txt", "e"}});
  ASSERT_TRUE(run());
  s.set_read_only("art/edited.txt", false);
  s.write("art/edited.txt", "mine");
  s.commit({{"art/deep/gone.txt", std::nullopt}, {"art/edited.txt", std::nullopt}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->pulled, ElementsAre("art/deep/gone.txt"));
  EXPECT_FALSE(fs::exists(s.root / "art/deep"));
  EXPECT_EQ(s.read("art/edited.txt"), "mine");  // changed here: stays, without a base
  EXPECT_EQ(s.stored_base().count("art/deep/gone.txt"), 0u);
  EXPECT_EQ(s.stored_base().count("art/edited.txt"), 0u);
  EXPECT_TRUE(fs::exists(s.root / "keep.txt"));
}

// A file that becomes a folder, or a folder that becomes a file, in one revision: the deletes that
// stand in the way of a download go first, so one pull brings the revision in. What holds work of its
// own here stays, and the download it blocks fails.
TEST_F(PullScenario, AFileBecomingAFolderOrAFolderAFileIsPulledAtOnce) {
  s.commit({{"x", "file"}, {"d/a", "file a"}, {"f/y", "in f"}, {"f/deep/z", "deep in f"}, {"keep.txt", "k"}});
  ASSERT_TRUE(run());
  struct Step {
    std::string name;
    std::map<std::string, std::optional<std::string>> revision;
    std::vector<std::string> pulled;
    std::map<std::string, std::string> on_disk;  // path -> content afterwards
  };
  for (const Step& step : {
           Step{"files become folders",
                {{"x", std::nullopt}, {"x/y", "now in x"}, {"d/a", std::nullopt}, {"d/a/b/c", "deep in a"}},
                {"d/a", "d/a/b/c", "x", "x/y"},
                {{"x/y", "now in x"}, {"d/a/b/c", "deep in a"}}},
           Step{"folders become files",
                {{"x/y", std::nullopt},
                 {"x", "a file again"},
                 {"f/y", std::nullopt},
                 {"f/deep/z", std::nullopt},
                 {"f", "f is a file"}},
                {"f", "f/deep/z", "f/y", "x", "x/y"},
                {{"x", "a file again"}, {"f", "f is a file"}}},
       }) {
    SCOPED_TRACE(step.name);
    s.commit(step.revision);
    auto r = run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->pulled, step.pulled);
    for (const auto& [path, bytes] : step.on_disk) EXPECT_EQ(s.read(path), bytes) << path;
    auto snap = refresh();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->comparison.states.empty());
  }
  EXPECT_EQ(s.read("keep.txt"), "k");

  // Edited here where the server now has a folder, or an untracked file in a folder the server made a
  // file: overwritten only with force, as an edited or untracked file at a download's path is.
  s.commit({{"e", "tracked"}, {"g/t", "tracked in g"}});
  ASSERT_TRUE(run());
  s.set_read_only("e", false);
  s.write("e", "my edit");
  s.write("g/mine.txt", "untracked");
  s.commit({{"e", std::nullopt}, {"e/inner", "in e"}, {"g/t", std::nullopt}, {"g", "g is a file"}});
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(refused.error().text(),
            "Pulling would overwrite your changes to e, g/mine.txt; pass -f to overwrite them.");
  EXPECT_EQ(s.read("e"), "my edit");
  EXPECT_EQ(s.read("g/mine.txt"), "untracked");
  auto forced = run({}, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ(s.read("e/inner"), "in e");
  EXPECT_EQ(s.read("g"), "g is a file");
}

// The other person turned a file into a folder while it holds changes here (or an untracked file of
// the same name stands there): every pull without force refuses before writing anything and names the
// file, the same each time; with force the file makes way for the folder.
TEST_F(PullScenario, AFileWithChangesWhereTheServerNowHasAFolderNeedsForce) {
  s.commit({{"x", "theirs"}, {"keep.txt", "k"}});
  ASSERT_TRUE(run());
  s.set_read_only("x", false);
  s.write("x", "my edit");
  s.write("u", "mine, never added");
  s.commit({{"x", std::nullopt}, {"x/y", "in x"}, {"u/v", "in u"}, {"new.txt", "n"}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto since = s.mark();
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
    EXPECT_EQ(refused.error().text(), "Pulling would overwrite your changes to u, x; pass -f to overwrite them.");
    EXPECT_EQ(s.read("x"), "my edit");
    EXPECT_EQ(s.read("u"), "mine, never added");
    EXPECT_FALSE(s.read("new.txt"));
    EXPECT_TRUE(s.calls(since, "POST", "/contents/manifests").empty());
  }
  // Named by the downloads alone, the files in their way go all the same, and their bases with them.
  auto forced = run({"x/y", "u/v", "new.txt"}, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_THAT(forced->pulled, ElementsAre("new.txt", "u", "u/v", "x", "x/y"));
  EXPECT_EQ(s.stored_base().count("x"), 0u);
  EXPECT_EQ(s.read("x/y"), "in x");
  EXPECT_EQ(s.read("u/v"), "in u");
  EXPECT_EQ(s.read("keep.txt"), "k");
  auto snap = refresh();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->comparison.states.empty());
}

// The other way round: a folder turned into a file while a file in it holds changes here. Without
// force the pull names the file; with it the folder's files make way.
TEST_F(PullScenario, AFolderWithAnEditedFileWhereTheServerNowHasAFileNeedsForce) {
  s.commit({{"h/t", "tracked"}, {"h/same", "same"}});
  auto first = run();
  ASSERT_TRUE(first) << first.error().text();
  s.set_read_only("h/t", false);
  s.write("h/t", "my edit");
  s.commit({{"h/t", std::nullopt}, {"h/same", std::nullopt}, {"h", "h is a file"}});
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(refused.error().text(), "Pulling would overwrite your changes to h/t; pass -f to overwrite them.");
  EXPECT_EQ(s.read("h/t"), "my edit");
  EXPECT_EQ(s.read("h/same"), "same");
  auto forced = run({}, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_THAT(forced->pulled, ElementsAre("h", "h/same", "h/t"));
  EXPECT_EQ(s.read("h"), "h is a file");
  auto snap = refresh();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->comparison.states.empty());
}

TEST_F(PullScenario, AFileThatCouldNotBeDeletedKeepsItsBaseAndThePullIsRunAgain) {
  const auto first = s.commit({{"a.txt", "one"}, {"gone/x.txt", "x"}});
  ASSERT_TRUE(run());
  const auto rev = s.commit({{"a.txt", "two"}, {"gone/x.txt", std::nullopt}});
  // While a.txt is put in place, x.txt turns into a folder that holds a file, so its delete fails.
  transfer::set_placement_observer([&](const std::string&) {
    fs::remove(s.root / "gone/x.txt");
    s.write("gone/x.txt/inner.txt", "in the way");
  });
  auto failed = run();
  transfer::set_placement_observer({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<OpError::Message>());
  EXPECT_THAT(failed.error().text(), HasSubstr("Couldn't delete gone/x.txt ("));
  EXPECT_THAT(failed.error().text(), HasSubstr("; run 'norvane pull' to try again."));
  // The rest of the pull is done and recorded; the file that stayed keeps its base entry.
  EXPECT_EQ(s.read("a.txt"), "two");
  EXPECT_EQ(s.stored_base(), (std::map<std::string, std::int64_t>{{"a.txt", rev}, {"gone/x.txt", first}}));

  // With the file back as it was, the next pull deletes it.
  fs::remove_all(s.root / "gone/x.txt");
  s.write("gone/x.txt", "x");
  auto again = run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_THAT(again->pulled, ElementsAre("gone/x.txt"));
  EXPECT_FALSE(fs::exists(s.root / "gone"));
  EXPECT_EQ(s.stored_base(), (std::map<std::string, std::int64_t>{{"a.txt", rev}}));
}

// The user saves over a file, or makes one where none was, while its download runs: what they wrote
// stays, the pull fails for that file and keeps its base, and the other files are pulled.
TEST_F(PullScenario, AFileSavedWhileItsDownloadRunsIsKept) {
  struct Case {
    std::string name;
    bool on_disk_before;  // the file was pulled before, not edited
  };
  for (const Case& c : {Case{"saved over the pulled file", true}, Case{"made where there was none", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name.substr(0, 4) + ".txt";
    std::optional<std::int64_t> before;
    if (c.on_disk_before) {
      before = s.commit({{path, "old"}});
      ASSERT_TRUE(run({path}));
    }
    const auto rev = s.commit({{path, "server's new"}, {"other-" + path, "beside"}});
    transfer::set_placement_observer([&](const std::string& target) {
      if (target != path) return;
      if (c.on_disk_before) s.set_read_only(path, false);
      s.write(path, "the user's edit, saved in their editor");
    });
    auto r = run({path, "other-" + path});
    transfer::set_placement_observer({});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("Couldn't download " + path + " (" + path + " changed while"));
    EXPECT_EQ(s.read(path), "the user's edit, saved in their editor");
    EXPECT_EQ(s.read("other-" + path), "beside");
    const auto base = s.stored_base();
    EXPECT_EQ(base.count(path) ? std::optional(base.at(path)) : std::nullopt, before);
    EXPECT_EQ(base.at("other-" + path), rev);
    // Now an edit of the user's: the next pull asks before overwriting it.
    auto again = run({path});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<OpError::NeedsForce>()) << again.error().text();
  }
}

// The user's editor saves over a file (writes a file of its own, renames it over) just after its
// download is put in place and before the pull reopens it to settle it: what they wrote stays as they
// left it, writable and not taken for the server's version, the pull fails for that file and keeps its
// base. Alone, and among enough files to be flushed and placed together.
TEST_F(PullScenario, AFileReplacedJustAfterItsDownloadIsPutInPlaceIsKept) {
  struct Case {
    std::string name;
    std::size_t others;  // files pulled beside it
  };
  for (const Case& c : {Case{"alone", 0}, Case{"placed together", 70}}) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name.substr(0, 5) + ".txt";
    const auto before = static_cast<std::int64_t>(s.commit({{path, "old"}}));
    ASSERT_TRUE(run({path}));
    std::map<std::string, std::optional<std::string>> revision{{path, "server's new"}};
    std::vector<std::string> paths{path};
    for (std::size_t k = 0; k < c.others; ++k) {
      paths.push_back(c.name.substr(0, 5) + "-" + std::to_string(k) + ".txt");
      revision[paths.back()] = "beside " + std::to_string(k);
    }
    const auto rev = static_cast<std::int64_t>(s.commit(revision));
    const std::string saved = "the user's edit, saved in their editor";
    transfer::set_before_settle_for_testing([&](const std::string& relative) {
      if (relative != path) return;
      s.write(".editor-save.tmp", saved);
      fs::rename(s.root / ".editor-save.tmp", s.root / path);
    });
    auto r = run(paths);
    transfer::set_before_settle_for_testing({});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("Couldn't download " + path + " (" + path + " changed"));
    EXPECT_EQ(s.read(path), saved);
    EXPECT_TRUE(s.writable(path));
    const auto base = s.stored_base();
    EXPECT_EQ(base.at(path), before);
    for (std::size_t k = 1; k < paths.size(); ++k) {
      EXPECT_EQ(s.read(paths[k]), revision[paths[k]]) << paths[k];
      EXPECT_EQ(base.at(paths[k]), rev) << paths[k];
    }
    // An edit of the user's: the next pull asks before overwriting it.
    auto again = run({path});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<OpError::NeedsForce>()) << again.error().text();
  }
}

// A file the server deleted, unedited when the pull began, that the user saves while the downloads
// run: it holds work of its own now and stays, without a base, as an edited one does.
TEST_F(PullScenario, AFileTheServerDeletedThatIsSavedDuringTheDownloadsStays) {
  s.commit({{"a.txt", "one"}, {"gone.txt", "g"}});
  ASSERT_TRUE(run());
  const auto rev = s.commit({{"a.txt", "two"}, {"gone.txt", std::nullopt}});
  transfer::set_placement_observer([&](const std::string&) {
    s.set_read_only("gone.txt", false);
    s.write("gone.txt", "the user's edit");
  });
  auto r = run();
  transfer::set_placement_observer({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->pulled, ElementsAre("a.txt"));
  EXPECT_EQ(s.read("a.txt"), "two");
  EXPECT_EQ(s.read("gone.txt"), "the user's edit");
  EXPECT_EQ(s.stored_base(), (std::map<std::string, std::int64_t>{{"a.txt", rev}}));
}

// A file the server deleted that stands where a download goes, saved over by the user after the pull
// looked at it and before it goes (the sign-in takes a round trip): it holds work of its own now and
// stays, without a base, and the download it is in the way of fails. So does one whose earlier edits
// -f was to overwrite: the edits saved since are not those.
TEST_F(PullScenario, AFileInTheWayOfADownloadSavedAfterThePullLookedStays) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> before, revision;
    std::string saved, download;
    bool edited_before;  // edited before the pull too, so it runs with force
  };
  for (const Case& c : {
           Case{"a file becoming a folder", {{"x", "file"}}, {{"x", std::nullopt}, {"x/y", "in x"}}, "x", "x/y", false},
           Case{"a folder becoming a file",
                {{"f/y", "in f"}},
                {{"f/y", std::nullopt}, {"f", "f is a file"}},
                "f/y",
                "f",
                false},
           Case{"an edited file where a folder goes, with force",
                {{"h", "file"}},
                {{"h", std::nullopt}, {"h/y", "in h"}},
                "h",
                "h/y",
                true},
       }) {
    SCOPED_TRACE(c.name);
    s.commit(c.before);
    ASSERT_TRUE(run({c.saved}));
    s.set_read_only(c.saved, false);
    if (c.edited_before) s.write(c.saved, "edits -f overwrites");
    s.commit(c.revision);
    set_before_disk_steps_observer([&] { s.write(c.saved, "the user's edit, saved after the pull looked"); });
    auto r = run({c.saved, c.download}, c.edited_before);
    set_before_disk_steps_observer({});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("Couldn't download " + c.download + " ("));
    EXPECT_EQ(s.read(c.saved), "the user's edit, saved after the pull looked");
    EXPECT_EQ(s.stored_base().count(c.saved), 0u);
    // Now an edit of the user's: the next pull asks before overwriting it.
    auto again = run({c.saved, c.download});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<OpError::NeedsForce>()) << again.error().text();
  }
}

TEST_F(PullScenario, UntilItsNewContentIsInPlaceAFileIsNotUpToDate) {
  const auto first = s.commit({{"big.bin", "old"}});
  ASSERT_TRUE(run());
  const auto second = s.commit({{"big.bin", "new"}});
  auto before = current();
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->comparison.states.contains("big.bin"));
  ASSERT_TRUE(std::holds_alternative<workspace::Outdated>(before->comparison.states.at("big.bin")));

  // Held at the placement, with the new content downloaded and the old one on disk: a status waits
  // for the state lock, and every state it or a front end could answer from still calls the file out
  // of date.
  std::vector<std::string> placed;
  transfer::set_placement_observer([&](const std::string& target) {
    placed.push_back(target);
    EXPECT_EQ(s.read("big.bin"), "old");
    EXPECT_FALSE(s.ws->local_lock.try_lock());
    auto latest = s.ws->last_refresh();
    ASSERT_TRUE(latest);
    auto state = latest->comparison.states.find("big.bin");
    ASSERT_NE(state, latest->comparison.states.end());
    EXPECT_TRUE(std::holds_alternative<workspace::Outdated>(state->second));
    EXPECT_EQ(s.stored_base().at("big.bin"), first);
  });
  auto r = run();
  transfer::set_placement_observer({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(placed, ElementsAre("big.bin"));
  EXPECT_EQ(s.read("big.bin"), "new");
  EXPECT_EQ(s.stored_base().at("big.bin"), second);
  auto after = refresh();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->comparison.states.empty());
}

TEST_F(PullScenario, OnceThePullHasAnsweredTheLatestSnapshotShowsWhatItDid) {
  s.commit({{"big.bin", "old"}, {"gone.txt", "g"}, {"keep.txt", "k"}});
  ASSERT_TRUE(run());
  s.commit({{"big.bin", "new"}, {"gone.txt", std::nullopt}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->pulled, ElementsAre("big.bin", "gone.txt"));
  // No refresh in between: what a tree or a plug-in's states would answer from right after the pull.
  auto latest = s.ws->last_refresh();
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->comparison.states.empty());
  EXPECT_EQ(latest->local.base->at("big.bin").hash, latest->server_files->at("big.bin").hash);
  EXPECT_FALSE(latest->local.base->contains("gone.txt"));
  EXPECT_FALSE(latest->scan->files.contains("gone.txt"));
}

TEST_F(PullScenario, LocalEditsNeedForceAndForceOverwritesThem) {
  s.commit({{"a.txt", "one"}, {"b.txt", "bee"}});
  ASSERT_TRUE(run());
  s.write("a.txt", "my edit");
  s.commit({{"a.txt", "two"}});
  const auto since = s.mark();
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(refused.error().text(), "Pulling would overwrite your changes to a.txt; pass -f to overwrite them.");
  EXPECT_EQ(s.read("a.txt"), "my edit");
  EXPECT_TRUE(s.calls(since, "POST", "/contents/manifests").empty());

  auto forced = run({}, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_THAT(forced->pulled, ElementsAre("a.txt"));
  EXPECT_EQ(s.read("a.txt"), "two");
  EXPECT_FALSE(s.writable("a.txt"));
}

TEST_F(PullScenario, LeftOverPartialFilesAreRemoved) {
  s.commit({{"dir/a.txt", "alpha"}});
  s.write("dir/.old.txt.0123456789ab.norvane-part", "stale");
  s.write(".x.bin.aaaaaaaaaaaa.norvane-part", "stale");
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(s.root / "dir/.old.txt.0123456789ab.norvane-part"));
  EXPECT_FALSE(fs::exists(s.root / ".x.bin.aaaaaaaaaaaa.norvane-part"));
  EXPECT_EQ(s.read("dir/a.txt"), "alpha");
}

// A download that keeps failing keeps its partial file from pull to pull, while partial files of
// targets the server doesn't have still go; the pull that gets through fetches only what is missing.
TEST_F(PullScenario, APartialFileOfAFailedDownloadStaysForTheNextPull) {
  std::string big(3 * 1024 * 1024 + 12345, '\0');
  std::uint64_t x = 7;
  for (auto& c : big) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  std::vector<std::string> chunks;
  auto reader = protocol::content::ChunkReader::over_memory(protocol::content::as_bytes(big));
  for (auto c = reader.next(); c && *c; c = reader.next()) chunks.push_back((*c)->hash);
  ASSERT_GE(chunks.size(), 2u);
  s.commit({{"art/big.bin", big}});
  ASSERT_EQ(s.server->control("POST", "/_control/files/projects/" + s.project, {{"direct", true}}).status, 200);
  ASSERT_TRUE(s.server->add_fault(
      {{"listener", "storage"}, {"path", "/store/chunk/" + chunks.back()}, {"status", 404}, {"count", 0}}));
  const fs::path partial = s.root / transfer::part_path("art/big.bin", testing::content_id_of(big));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    s.write(".old.txt.0123456789ab.norvane-part", "stale");
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), HasSubstr("Couldn't download art/big.bin ("));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(s.root / ".old.txt.0123456789ab.norvane-part"));
    EXPECT_FALSE(fs::exists(s.root / "art/big.bin"));
  }

  ASSERT_TRUE(s.server->clear_faults());
  const auto since = s.mark();
  auto again = run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_THAT(again->pulled, ElementsAre("art/big.bin"));
  EXPECT_EQ(s.read("art/big.bin"), big);
  EXPECT_FALSE(fs::exists(partial));
  std::vector<std::string> fetched;
  for (const auto& r : s.requests_since(since))
    if (r.value("listener", "") == "storage" && r.value("method", "") == "GET")
      fetched.push_back(r.value("target", ""));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_THAT(fetched[0], HasSubstr(chunks.back()));
}

TEST_F(PullScenario, AFailedDownloadLeavesTheOthersRecordedAndAPullAgainSucceeds) {
  s.commit({{"good.txt", "fine"}, {"bad.txt", "broken"}});
  s.refuse_content("broken");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<OpError::Message>());
  EXPECT_THAT(failed.error().text(), HasSubstr("Couldn't download bad.txt ("));
  EXPECT_THAT(failed.error().text(), HasSubstr("run 'norvane pull' to try again."));
  EXPECT_EQ(s.read("good.txt"), "fine");
  EXPECT_EQ(s.stored_base().count("good.txt"), 1u);
  EXPECT_FALSE(fs::exists(s.root / "bad.txt"));

  ASSERT_TRUE(s.server->clear_faults());
  auto again = run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_THAT(again->pulled, ElementsAre("bad.txt"));
  EXPECT_EQ(s.read("bad.txt"), "broken");
}

TEST_F(PullScenario, ALinkInsideTheWorkspaceIsNotFollowedOut) {
  const fs::path outside = s.work.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, s.root / "link");
  s.commit({{"link/evil.txt", "payload"}, {"ok.txt", "ok"}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't download link/evil.txt"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(s.read("ok.txt"), "ok");
}

}  // namespace
}  // namespace norvane::ops::pull
