/*
 * Checks the file operations' shared layer, from the sentences it shows to the files it writes and
 * deletes. Tables of cases cover wording, quoting and path matching, and hand-built snapshots
 * cover what is decided from the scan, server list, base and locks. The disk tests work through an
 * open descriptor of a temporary root, with a folder beside it for links to point at. The last
 * test starts a whole scenario and goes through commit, session, state lock and current states, in
 * that order, before it downloads anything.
 */
#include "ops/ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ops/testutil.h"
#include "platform/beneath.h"
#include "store/testutil.h"
#include "workspace/workspace.h"

namespace norvane::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The paths are joined bare in the sentence but quoted one by one in the command, where each also
// gains its // prefix. So "My b.txt" reads plainly at first and becomes '//My b.txt' in the part
// meant to be pasted into a shell.
TEST(OpsText, OutdatedSentences) {
  EXPECT_EQ(outdated_summary({"Art/hero.png"}),
            "Someone submitted a newer version of Art/hero.png, so your changes can't be submitted; run 'norvane "
            "revert -f //Art/hero.png' to get the newer version, after saving a copy of your work.");
  EXPECT_EQ(outdated_summary({"a.txt", "My b.txt"}),
            "Someone submitted newer versions of a.txt, My b.txt, so your changes can't be submitted; run 'norvane "
            "revert -f //a.txt '//My b.txt'' to get the newer versions, after saving a copy of your work.");
}

// A path goes bare only when the shell would leave it alone, as with the comma in a,b.png.
// Otherwise the whole argument, prefix included, stands in single quotes, where $, backticks and *
// lose their meaning. A single quote can't stand inside such quotes, so it's.txt closes them, adds
// an escaped quote and opens them again.
TEST(OpsText, ShellQuotePathTable) {
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"Art/a.png", "//Art/a.png"},
      {"a,b.png", "//a,b.png"},
      {"My Art/a b.png", "'//My Art/a b.png'"},
      {"$(rm -rf ~).txt", "'//$(rm -rf ~).txt'"},
      {"`id`.txt", "'//`id`.txt'"},
      {"it's.txt", "'//it'\\''s.txt'"},
      {"a\"b", "'//a\"b'"},
      {"*.png", "'//*.png'"},
      {"tab\there", "'//tab\there'"},
      {"nb\u00a0space", "'//nb\u00a0space'"},
      {"semi;colon|pipe&amp<in>out", "'//semi;colon|pipe&amp<in>out'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote_path(c.path), c.quoted) << c.path;
}

// The state comes as a pointer because state_of answers none for an up-to-date path; null and a
// state that isn't a lock both give no sentence.
TEST(OpsText, DescribeLock) {
  const FileState other = workspace::LockedByOther{"@lumo", "Lumo"};
  const FileState elsewhere = workspace::LockedByMeElsewhere{"STUDIO"};
  const FileState modified = workspace::Modified{};
  EXPECT_EQ(describe_lock(&other), "checked out by @lumo");
  EXPECT_EQ(describe_lock(&elsewhere), "checked out by you on STUDIO");
  EXPECT_EQ(describe_lock(&modified), std::nullopt);
  EXPECT_EQ(describe_lock(nullptr), std::nullopt);
}

// A named path selects itself and what lies beneath it, matched by whole folder names, so Textures
// doesn't take in Textures2. No names at all, or the empty name, select everything. A trailing
// slash isn't stripped: "Textures/" doesn't select Textures/a.png, so callers must pass names
// without one.
TEST(OpsPaths, PathSelectedTable) {
  const struct {
    std::string path;
    std::vector<std::string> named;
    bool selected;
  } cases[] = {
      {"a.png", {}, true},
      {"Textures/a.png", {"Textures"}, true},
      {"Textures2/a.png", {"Textures"}, false},
      {"Textures/a.png", {"Textures/"}, false},
      {"x/y", {""}, true},
      {"x/y", {"q", "x/y"}, true},
      {"x", {"x/y"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_selected(c.path, c.named), c.selected) << c.path;
}

// Fills in just the scan's files, the server list, the base and the locks. No refresh runs, so the
// changelist and the file states stay as default-constructed, and a test that depends on those
// must set them itself.
StatesSnapshot snapshot_of(scan::LocalFiles files, local_db::ServerFiles server, local_db::BaseMap base,
                           local_db::ServerLocks locks = {}) {
  StatesSnapshot s;
  auto result = std::make_shared<scan::ScanResult>();
  result->files = std::move(files);
  s.scan = result;
  s.server_files = std::make_shared<const local_db::ServerFiles>(std::move(server));
  s.local.base = std::make_shared<const local_db::BaseMap>(std::move(base));
  s.locks = std::move(locks);
  return s;
}

// A file has edits unless its content is known to equal the server's or the base's. "same-server"
// holds S like the server, though its base is B0; "same-base" holds B, merely behind the server's
// S2; "edited" holds E, which is neither S3 nor B1. An unhashed file counts as edited because
// nothing shows it to be unchanged.
TEST(OpsSnapshot, HasLocalEditsTable) {
  const auto s = snapshot_of(
      {{"same-server", {1, 0, "S", false}},
       {"same-base", {1, 0, "B", false}},
       {"edited", {1, 0, "E", false}},
       {"unhashed", {1, 0, std::nullopt, false}},
       {"no-base", {1, 0, "N", false}}},
      {{"same-server", {"S", 1, 2}}, {"same-base", {"S2", 1, 3}}, {"edited", {"S3", 1, 3}}, {"no-base", {"S4", 1, 1}}},
      {{"same-server", {1, "B0"}}, {"same-base", {1, "B"}}, {"edited", {1, "B1"}}});
  const struct {
    std::string path;
    bool edits;
  } cases[] = {{"missing", false}, {"same-server", false}, {"same-base", false},
               {"edited", true},   {"unhashed", true},     {"no-base", true}};
  for (const auto& c : cases) EXPECT_EQ(has_local_edits(s, c.path), c.edits) << c.path;
}

// Known codes get a sentence of their own or the server's reason without its trailing dots, so
// "..." leaves nothing; an unknown code keeps the reason word for word. "outdated" depends on the
// server list: a path still listed was changed, one no longer there was deleted.
TEST(OpsSubmit, ExplainRefusalTable) {
  // The workspace is @boss's on device d0.
  const auto s = snapshot_of({}, {{"listed.txt", {"H", 1, 1}}}, {},
                             {{"held.txt", {"@lumo", "Lumo", "d1", "STUDIO"}},
                              {"mine.txt", {"@Boss", "Boss", "d0", "VM"}},
                              {"mine-elsewhere.txt", {"@boss", "Boss", "d2", "LAPTOP"}}});
  const struct {
    std::string code, path, reason, sentence;
  } cases[] = {
      {"case-only-rename", "a", "Only the case differs...", "Only the case differs"},
      {"bad-path", "a", "...", ""},
      {"unsafe-name", "a", "Bad name.", "Bad name"},
      {"outdated", "listed.txt", "x", "someone submitted a newer version after you got yours"},
      {"outdated", "gone.txt", "x", "someone deleted it on the server"},
      {"path-conflict", "a", "x", "another file is moving to the same path"},
      {"already-exists", "a", "x", "already exists on the server"},
      {"locked-by-other", "held.txt", "x", "checked out by @lumo on STUDIO"},
      {"locked-by-other", "free.txt", "x", "checked out by someone else"},
      // Held by the user himself when the submit began: someone took it meanwhile.
      {"locked-by-other", "mine.txt", "x", "checked out by someone else"},
      {"locked-by-other", "mine-elsewhere.txt", "x", "checked out by you on LAPTOP"},
      {"missing-content", "a", "x", "the server no longer has its content"},
      {"brand-new", "a", "The server's own words.", "The server's own words."},
  };
  for (const auto& c : cases) {
    // The lock on mine.txt is under "@Boss" while the handle passed is "@boss": handles must match
    // whatever their case, or the user would be told that he himself held the file.
    EXPECT_EQ(submit::explain_refusal({c.path, c.code, c.reason}, s, "@boss", "d0"), c.sentence)
        << c.code << " " << c.path;
  }
}

TEST(OpsError, KindsAndTexts) {
  EXPECT_EQ(OpError::needs_force("Pass -f.").text(), "Pass -f.");
  EXPECT_TRUE(OpError::needs_force("x").is<OpError::NeedsForce>());
  auto from = OpError::from(workspace::WorkspaceError{workspace::WorkspaceError::Message{"the scan failed"}});
  EXPECT_TRUE(from.is<OpError::Message>());
  EXPECT_EQ(from.text(), "the scan failed");
  auto session = OpError::from(workspace::WorkspaceError{session::SessionError{session::SessionError::NotSignedIn{}}});
  EXPECT_TRUE(session.is<session::SessionError>());
}

// The outside folder is a sibling of the root, so a step that wrongly followed a link would
// visibly change it. The root must exist before its descriptor is opened.
class OpsDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = work.path() / "ws";
    outside = work.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    auto fd = platform::open_root(root);
    ASSERT_TRUE(fd);
    root_fd = std::move(*fd);
  }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next step looks at the file.
    std::ofstream(p) << text;
  }
  store::testing::TempFolder work;
  fs::path root, outside;
  platform::UniqueFd root_fd;
};

TEST_F(OpsDisk, CheckWorkspacePath) {
  EXPECT_EQ(check_workspace_path(root, "a/b.txt"), root / "a/b.txt");
  // In turn: a step to the parent, an empty component, an absolute path, a reserved Windows device
  // name (an extension doesn't free it), a trailing dot, and the empty path.
  for (const char* bad : {"../x", "a//b", "/abs", "docs/CON.txt", "notes.", ""}) {
    EXPECT_EQ(check_workspace_path(root, bad), std::nullopt) << bad;
  }
}

// An error code tests false on success, so EXPECT_FALSE means the delete counted as done, also
// where the file or its whole folder was never there.
TEST_F(OpsDisk, RemoveFileRetrying) {
  write(root / "ro.txt", "x");
  fs::permissions(root / "ro.txt", fs::perms::owner_read);
  EXPECT_FALSE(remove_file_retrying(root_fd.get(), "ro.txt"));
  EXPECT_FALSE(fs::exists(root / "ro.txt"));
  EXPECT_FALSE(remove_file_retrying(root_fd.get(), "missing.txt"));
  EXPECT_FALSE(remove_file_retrying(root_fd.get(), "no/such/folder.txt"));
  // A link inside the workspace pointing outside: neither followed nor the target removed.
  write(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, root / "link");
  EXPECT_TRUE(remove_file_retrying(root_fd.get(), "link/keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(OpsDisk, RemoveEmptyFoldersStopsAtTheFirstFullOneAndNeverTheRoot) {
  fs::create_directories(root / "a/b/c");
  write(root / "a/keep.txt", "x");
  // Removes c, then b, and stops at a, which still holds keep.txt.
  remove_empty_folders(root_fd.get(), "a/b/c");
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::exists(root / "a/keep.txt"));
  fs::create_directories(root / "only/deep");
  remove_empty_folders(root_fd.get(), "only/deep");
  EXPECT_FALSE(fs::exists(root / "only"));
  EXPECT_TRUE(fs::exists(root));
  // Through a link: the folder outside stays.
  fs::create_directories(outside / "empty");
  fs::create_directory_symlink(outside, root / "out");
  // The call reports nothing, so the surviving folder is the only sign that the link wasn't
  // followed.
  remove_empty_folders(root_fd.get(), "out/empty");
  EXPECT_TRUE(fs::exists(outside / "empty"));
}

// The read-only switch goes through the in-use retry: pauses 20, 40, ... up to 200 ms, ten tries.
TEST_F(OpsDisk, ReadOnlySwitchIsRetriedWhileInUse) {
  const struct {
    const char* what;
    int in_use_failures;  // failures the predicate calls "in use"
    std::size_t pauses;
  } cases[] = {{"always in use", 100, 9}, {"in use once, then another error", 1, 1}, {"another error", 0, 0}};
  for (const auto& c : cases) {
    std::vector<std::chrono::milliseconds> slept;
    int seen = 0;
    platform::InUseRetry retry;
    // The counter makes the first in_use_failures answers "in use" and later ones not. With 1, the
    // first failure leads to one pause and the second ends the retry at once.
    retry.in_use = [&](const std::error_code&) { return seen++ < c.in_use_failures; };
    // Records each pause instead of waiting, so the test takes no real time.
    retry.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    // The file doesn't exist, so each try fails and the predicate alone decides whether another
    // follows; the last error must still come back. Ten tries have nine pauses between them.
    EXPECT_TRUE(workspace::retry_file_op(root_fd.get(), "missing.txt", true, retry)) << c.what;
    EXPECT_EQ(slept.size(), c.pauses) << c.what;
    for (auto d : slept) EXPECT_LE(d, 200ms) << c.what;
    if (!slept.empty()) {
      EXPECT_EQ(slept.front(), 20ms) << c.what;
    }
  }
}

// Server versions written into the workspace: what each item gives, and each file's mode.
TEST(OpsFetch, EachItemsOutcomeAndMode) {
  testing::Scenario s;
  ASSERT_TRUE(s.start());
  s.commit({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  auto session = async::block_on(server_session(*s.ws));
  ASSERT_TRUE(session) << session.error().text();
  // Held to the end of the test, since current_states needs the state lock.
  auto guard = async::block_on(workspace::lock_state(*s.ws));
  auto snap = async::block_on(current_states(*s.ws, guard));
  ASSERT_TRUE(snap) << snap.error().text();
  const local_db::ServerFiles& server = *(*snap)->server_files;
  // The items leave `seen` unset, so whatever stands at the path is replaced; the second round
  // below can therefore write over the b.txt of the first.
  const auto fetch = [&](std::vector<FetchItem> items, bool writable) {
    return async::block_on(fetch_into_workspace(s.root, std::move(items), *session, server, writable));
  };
  const std::string bad = "'docs/CON.txt' isn't a path inside the workspace";

  EXPECT_TRUE(fetch({}, false).fetched.empty());
  // A path the server list doesn't have is passed over, neither fetched nor failed.
  EXPECT_TRUE(fetch({{"nowhere.txt", "nowhere.txt"}}, false).failed.empty());

  // A path the workspace can't hold fails alone; the others are written, read-only or writable as asked.
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    fs::remove(s.root / "a.txt");
    auto out = fetch({{"a.txt", "docs/CON.txt"}, {"b.txt", "b.txt"}, {"nowhere.txt", "nowhere.txt"}}, writable);
    // The outcome is keyed by the server path, a.txt, while the reason names the project path that
    // was refused.
    EXPECT_EQ(out.failed, (std::map<std::string, std::string, std::less<>>{{"a.txt", bad}}));
    ASSERT_EQ(out.fetched.size(), 1u);
    EXPECT_EQ(out.fetched.begin()->first, "b.txt");
    EXPECT_EQ(out.fetched.begin()->second.hash, server.find("b.txt")->second.hash);
    EXPECT_EQ(s.read("b.txt"), "beta");
    EXPECT_EQ(s.writable("b.txt"), writable);
    EXPECT_FALSE(fs::exists(s.root / "a.txt"));
  }

  // Two items of one server path: the later one's outcome is the one kept, whichever it is.
  auto later_fails = fetch({{"a.txt", "a.txt"}, {"a.txt", "docs/CON.txt"}}, false);
  EXPECT_TRUE(later_fails.fetched.empty());
  EXPECT_EQ(later_fails.failed, (std::map<std::string, std::string, std::less<>>{{"a.txt", bad}}));
  auto later_fetched = fetch({{"a.txt", "docs/CON.txt"}, {"a.txt", "a.txt"}}, false);
  EXPECT_TRUE(later_fetched.failed.empty());
  EXPECT_EQ(later_fetched.fetched.count("a.txt"), 1u);
}

}  // namespace
}  // namespace norvane::ops
