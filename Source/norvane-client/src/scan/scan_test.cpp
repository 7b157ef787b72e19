/*
 * Runs the folder scan over real files, links, a pipe and a socket in a temporary directory and
 * compares what comes back. The fixture's helpers take the cache's mutex around a scan, because
 * the scan functions expect their caller to hold it. One cache serves a whole test, so what one
 * scan records decides what the next one reads again, and the order of writes and scans matters.
 * Files are dated an hour back or ahead to choose whether their ids count as settled. The final
 * test needs no disk and checks names and time conversion.
 */
#include "scan/scan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "local_db/testutil.h"
#include "workspace/testutil.h"

namespace norvane::scan {
namespace {

namespace fs = std::filesystem;
using local_db::testing::TempDir;
using workspace::testing::id_of;

// The scanned root and the outside folder are siblings below one temporary directory, so a link to
// the outside really leaves the scanned tree, and the outside files can't turn up as part of it.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (settings_.path() / "ws").string();
    fs::create_directories(root_);
    outside_ = settings_.path() / "outside";
    fs::create_directories(outside_);
    cache_ = load_cached_hashes(local_db::testing::open_db(settings_.path()));
  }

  // Writes a file aged past the settle limit, or if `fresh` dated ahead: within the limit however long
  // the test takes to scan it.
  void write(const std::string& path, std::string_view bytes, bool fresh = false) {
    fs::path full = fs::path(root_) / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    // The time is set after the stream, a temporary of the statement above, has closed; a write
    // after this point would replace it. The offset is +1 hour when fresh and -1 hour otherwise.
    fs::last_write_time(full, fs::file_time_type::clock::now() + (fresh ? 1 : -1) * std::chrono::hours(1));
  }

  // A whole scan with the fixture's cache. On an error the expectation fails and an empty result
  // is returned, so the test goes on without reading an absent value.
  ScanResult full(const ignore::Rules& rules = {}, const Tracked& tracked = {}) {
    std::lock_guard lock(cache_->mutex);
    auto result = scan_workspace(root_, rules, tracked, *cache_);
    EXPECT_TRUE(result.has_value());
    return result.value_or(ScanResult{});
  }

  // Rescans just the touched paths and builds on the previous result, sharing the cache with the
  // whole scans of the same test.
  ScanResult partial(const ScanResult& previous, const PathSet& touched, const ignore::Rules& rules = {},
                     const Tracked& tracked = {}) {
    std::lock_guard lock(cache_->mutex);
    return scan_paths(root_, rules, tracked, *cache_, previous, touched);
  }

  // Declared first and so destroyed last: the cache below lets go of its database before the
  // directory object goes.
  TempDir settings_;
  std::string root_;
  fs::path outside_;
  std::shared_ptr<HashCache> cache_;
};

// The set is held by shared pointer, so it stays alive as long as the tracker, though the list it
// is built from is gone after the call.
std::shared_ptr<const TrackedPaths> tracked_set(std::initializer_list<std::string> paths) {
  return tracked_keys(std::make_shared<const PathSet>(paths));
}

TEST_F(ScanTest, SortsEveryEntryIntoItsPlace) {
  write("a.txt", "alpha");
  write("sub/b.bin", "beta");
  write("sub/.x.abcdefabcdef.norvane-part", "partial");
  // A name that is nothing but the suffix still counts as a partial download.
  write(".norvane-part", "exactly thirteen bytes of name");
  // Expected in none of the result's sets: it isn't a file of the workspace, an ignored file or a
  // partial download.
  write(".norvane-tmp1", "own temp");
  write(".norvane-dir/c.txt", "own folder is walked");
  write("build/out.o", "ignored");
  write("build/keep.o", "tracked inside an ignored folder");
  write("cache/x", "skipped folder");
  write("notes.log", "ignored file");
  write("tracked.log", "ignored but tracked");
  std::ofstream(outside_ / "secret") << "outside";
  // Three links: to a folder outside, to a file outside and to a folder inside. None may show up
  // as a file or a folder, even when the target is itself part of the workspace.
  fs::create_directory_symlink(outside_, fs::path(root_) / "link-out");
  fs::create_symlink(outside_ / "secret", fs::path(root_) / "file-link");
  fs::create_directory_symlink(fs::path(root_) / "sub", fs::path(root_) / "link-in");
  ASSERT_EQ(::mkfifo((fs::path(root_) / "fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (fs::path(root_) / "sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding is what creates the socket's entry on disk, so it has to happen before the scan.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Both folders are ignored, but build/ holds a tracked file, so it is walked: keep.o is listed
  // and out.o is recorded as an ignored file. Nothing tracked lies in cache/, so it is recorded as
  // a single ignored folder and cache/x is not mentioned.
  auto rules = ignore::Rules::parse("build/\ncache/\n*.log\n");
  auto result = full(rules, {tracked_set({"build/keep.o", "tracked.log"})});
  ::close(sock);

  std::vector<std::string> files;
  for (const auto& [path, file] : result.files) files.push_back(path);
  EXPECT_EQ(files,
            (std::vector<std::string>{".norvane-dir/c.txt", "a.txt", "build/keep.o", "sub/b.bin", "tracked.log"}));
  EXPECT_EQ(result.files.at("a.txt").hash, id_of("alpha"));
  EXPECT_EQ(result.files.at("a.txt").size, 5u);
  EXPECT_TRUE(result.files.at("a.txt").writable);
  EXPECT_EQ(result.folders, (PathSet{".norvane-dir", "build", "sub"}));
  EXPECT_EQ(result.partial_downloads, (PathSet{".norvane-part", "sub/.x.abcdefabcdef.norvane-part"}));
  EXPECT_EQ(result.ignored_folders, (PathSet{"cache"}));
  EXPECT_EQ(result.ignored_files.size(), 2u);
  EXPECT_TRUE(result.ignored_files.contains("build/out.o"));
  EXPECT_TRUE(result.ignored_files.contains("notes.log"));
  EXPECT_TRUE(result.problems.empty());
}

TEST_F(ScanTest, NamesOtherMachinesCannotReproduce) {
  // C3 A9 is the accented letter as one code point; below, 65 CC 81 is a plain e followed by a
  // combining accent. They look alike but are two names on disk.
  write("caf\xc3\xa9", "composed");
  write("cafe\xcc\x81", "decomposed");
  write("bad\xff", "not unicode");
  auto result = full({}, {tracked_set({"cafe\xcc\x81/inner", "caf\xc3\xa9/x"})});
  EXPECT_EQ(result.files.at("caf\xc3\xa9").hash, id_of("composed"));
  // A tracked path under either spelling stays present with unknown content.
  EXPECT_EQ(result.files.at("cafe\xcc\x81/inner"), (LocalFile{0, 0, std::nullopt, false}));
  EXPECT_EQ(result.files.at("caf\xc3\xa9/x"), (LocalFile{0, 0, std::nullopt, false}));
  ASSERT_EQ(result.problems.size(), 2u);
  // The byte FF can't stand in UTF-8, so the reported path carries the replacement character EF BF
  // BD in its place. It comes first because problems are sorted by path.
  EXPECT_EQ(result.problems[0], (ScanProblem{"bad\xef\xbf\xbd", std::string(kNotUnicode)}));
  EXPECT_EQ(result.problems[1], (ScanProblem{"cafe\xcc\x81", std::string(kNotNfc)}));
}

// A tracked path spelled like the decomposed name's composed form is the composed file itself,
// whether its id is computed or taken from the cache.
TEST_F(ScanTest, TheComposedFileWinsOverThePlaceholderOfItsSpelling) {
  write("caf\xc3\xa9", "composed");
  write("cafe\xcc\x81", "decomposed");
  const Tracked tracked{tracked_set({"caf\xc3\xa9"})};
  // Round 0 starts with an empty cache and hashes the file; round 1 can use the id that round
  // left, settled because the file is dated an hour back.
  for (int round = 0; round < 2; ++round) {
    auto result = full({}, tracked);
    EXPECT_EQ(result.files.at("caf\xc3\xa9").hash, id_of("composed")) << "round " << round;
  }
}

TEST_F(ScanTest, SettledIdsAreReusedAndFreshFilesRehashed) {
  write("old", "aaaa");
  write("new", "bbbb", true);
  auto first = full();
  ASSERT_EQ(cache_->entries.size(), 2u);
  EXPECT_TRUE(cache_->entries.at("old").settled);
  EXPECT_FALSE(cache_->entries.at("new").settled);

  // Same size, same time, other bytes: only a settled entry is trusted without reading.
  auto keep_time = [&](const std::string& path, std::string_view bytes) {
    // The time is read before the write, which changes it, and put back afterwards. With four
    // bytes both times, neither size nor time gives the change away.
    auto full_path = fs::path(root_) / path;
    auto time = fs::last_write_time(full_path);
    std::ofstream(full_path, std::ios::binary) << bytes;
    fs::last_write_time(full_path, time);
  };
  keep_time("old", "cccc");
  keep_time("new", "dddd");
  auto second = full();
  // The stale id is the expected answer: it proves that a settled entry was used without opening
  // the file.
  EXPECT_EQ(second.files.at("old").hash, id_of("aaaa"));
  EXPECT_EQ(second.files.at("new").hash, id_of("dddd"));

  // The cache reaches the database and comes back.
  ASSERT_TRUE(save_hashes(*cache_));
  auto reloaded = load_cached_hashes(cache_->db);
  EXPECT_EQ(reloaded->entries, cache_->entries);

  // Deleted files leave the cache at the next scan.
  fs::remove(fs::path(root_) / "old");
  // The result isn't needed; the scan is run for its effect on the cache. The row leaves the
  // database only with the save below.
  full();
  EXPECT_FALSE(cache_->entries.contains("old"));
  ASSERT_TRUE(save_hashes(*cache_));
  EXPECT_FALSE(load_cached_hashes(cache_->db)->entries.contains("old"));
}

// Given the base, the whole scan's files view the base's text for the paths the base holds (files
// with a cached id, files hashed afresh, in folders and not) and own the others; the result is the
// same as without it, and outlives the base.
TEST_F(ScanTest, TheFilesOfAWholeScanViewTheBasesPaths) {
  write("a/b/one", "one");
  write("a/b/two", "two", true);  // hashed again each time
  write("a/c", "c");
  write("a/b.txt", "sorts before the folder a/b/");
  // In byte order "." is 2E, "/" is 2F and "0" is 30, so b.txt, the paths beneath b/ and b0 follow
  // one another. Matching scanned paths to the base must keep that order.
  write("a/b0", "sorts right after every path beneath a/b/");
  write("new", "new");
  write("z", "z");
  (void)full();  // fills the cache
  auto base = std::make_unique<local_db::BaseMap>();
  // "gone" is in the base but not on disk, while a/c and new are on disk but not in the base, so
  // both kinds of mismatch occur.
  for (const char* path : {"a/b.txt", "a/b/one", "a/b/two", "a/b0", "gone", "z"})
    (*base)[path] = {1, local_db::ContentId(id_of(path))};
  const ScanResult without = full();
  std::expected<ScanResult, std::error_code> with = std::unexpected(std::error_code());
  {
    std::lock_guard lock(cache_->mutex);
    with = scan_workspace(root_, {}, {}, *cache_, base.get());
  }
  ASSERT_TRUE(with.has_value());
  int viewed = 0;
  for (const auto& [path, file] : with->files) {
    auto in_base = base->find(path);
    if (in_base == base->end()) continue;
    // Comparing the data pointers tells a view of the base's text from a copy with equal
    // characters.
    EXPECT_EQ(path.data(), in_base->first.data()) << path;
    ++viewed;
  }
  // Six base paths less "gone" makes five. Without this count the loop would also pass if it
  // matched nothing.
  EXPECT_EQ(viewed, 5);
  // The base goes before the comparison, so reading the paths afterwards shows that the result
  // keeps their text alive.
  base.reset();
  EXPECT_EQ(*with, without);
}

TEST_F(ScanTest, RescanOfTouchedPaths) {
  write("a/x", "1");
  write("a/y", "2");
  write("b/z", "3");
  write("ab", "4");
  auto previous = full();
  EXPECT_EQ(partial(previous, {}), previous);

  write("a/x", "changed");
  fs::remove(fs::path(root_) / "a/y");
  write("a/new/deep", "5");
  write("ab", "other");  // not touched: a rescan of "a" leaves "ab" alone
  // The touched paths overlap, since a/x lies beneath a. Touching a folder covers what was
  // changed, removed or added below it, such as a/new/deep.
  auto rescanned = partial(previous, {"a", "a/x"});
  EXPECT_EQ(rescanned.files.at("a/x").hash, id_of("changed"));
  EXPECT_FALSE(rescanned.files.contains("a/y"));
  EXPECT_TRUE(rescanned.files.contains("a/new/deep"));
  EXPECT_EQ(rescanned.files.at("ab").hash, id_of("4"));
  EXPECT_TRUE(rescanned.folders.contains("a/new"));
  EXPECT_FALSE(cache_->entries.contains("a/y"));

  // A path spelled in another case than on disk, or below a link, is gone.
  fs::create_directory_symlink(fs::path(root_) / "b", fs::path(root_) / "lnk");
  auto odd = partial(rescanned, {"A/x", "lnk/z", "b/missing"});
  EXPECT_FALSE(odd.files.contains("A/x"));
  EXPECT_FALSE(odd.files.contains("lnk/z"));
  EXPECT_EQ(odd, rescanned);

  // A touched partial download is listed even below an ignored folder.
  write("ign/.f.0123456789ab.norvane-part", "p");
  auto rules = ignore::Rules::parse("ign/\n");
  auto with_partial = partial(rescanned, {"ign/.f.0123456789ab.norvane-part"}, rules);
  EXPECT_TRUE(with_partial.partial_downloads.contains("ign/.f.0123456789ab.norvane-part"));
}

// A whole rescan given the previous result keeps it only when nothing at all differs; any change
// gives the result a fresh full scan gives.
TEST_F(ScanTest, RescanKeepsThePreviousResultOnlyWhenNothingDiffers) {
  const auto rules = ignore::Rules::parse("*.log\n");
  const Tracked tracked{tracked_set({"gone/t"})};
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Between them the changes reach different parts of the result: an empty folder alters the
  // folders, a matching log file the ignored files, and the read-only case the writable flag.
  // "content" keeps the size at three bytes.
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"content", [&] { write("a/b/one", "ONE"); }},
      {"time", [&] { fs::last_write_time(fs::path(root_) / "z", fs::file_time_type::clock::now()); }},
      {"added beside", [&] { write("a/b/one2", "new"); }},
      {"added after all", [&] { write("zz", "new"); }},
      {"removed", [&] { fs::remove(fs::path(root_) / "a/b/two"); }},
      {"folder removed", [&] { fs::remove_all(fs::path(root_) / "a/b"); }},
      {"empty folder", [&] { fs::create_directories(fs::path(root_) / "a/new"); }},
      {"ignored file", [&] { write("a/x.log", "ignored"); }},
      {"read-only",
       [&] { fs::permissions(fs::path(root_) / "a/b/one", fs::perms::owner_write, fs::perm_options::remove); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an emptied root, which the first write creates again. The cache is
    // carried over between cases.
    fs::remove_all(root_);
    write("a/b/one", "one");
    write("a/b/two", "two");
    write("a/b!", "bang");
    write("a/c", "c");
    write("z", "z");
    const ScanResult before = full(rules, tracked);
    c.change();
    std::optional<ScanResult> again;
    {
      std::lock_guard lock(cache_->mutex);
      auto rescanned = rescan_workspace(root_, rules, tracked, *cache_, before);
      ASSERT_TRUE(rescanned.has_value());
      again = std::move(*rescanned);
    }
    const ScanResult now = full(rules, tracked);
    if (std::string_view(c.name) == "nothing") {
      EXPECT_FALSE(again.has_value());
      EXPECT_EQ(now, before);
    } else {
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, now);
      // Guards the case itself: a change that the scan couldn't see would prove nothing about the
      // rescan.
      EXPECT_NE(now, before);
    }
  }
}

// Opening a pipe to read normally waits for a writer, so a scan that did this would hang here.
TEST_F(ScanTest, PipesNeverBlockAndAreNotFiles) {
  ASSERT_EQ(::mkfifo((fs::path(root_) / "pipe").c_str(), 0644), 0);
  write("plain", "x");
  auto result = full();
  EXPECT_FALSE(result.files.contains("pipe"));
  // A touched pipe is looked at, never opened for reading.
  auto again = partial(result, {"pipe"});
  EXPECT_FALSE(again.files.contains("pipe"));
  EXPECT_FALSE(content_id_of_file((fs::path(root_) / "pipe").string()).has_value());
  EXPECT_FALSE(content_id_of_file((fs::path(root_) / "nothing").string()).has_value());
  EXPECT_EQ(content_id_of_file((fs::path(root_) / "plain").string()), id_of("x"));
}

TEST_F(ScanTest, ManyFilesHashedInParallelMatchOneByOne) {
  // Contents grow by 37 bytes a file, from an empty one to 7363 bytes, spread over seven folders,
  // so the jobs differ in length and an id given to the wrong file shows.
  for (int i = 0; i < 200; ++i) write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(i * 37, 'q'));
  auto result = full();
  ASSERT_EQ(result.files.size(), 200u);
  for (const auto& [path, file] : result.files) {
    EXPECT_EQ(file.hash, content_id_of_file(root_ + "/" + path).value()) << path;
  }
}

TEST_F(ScanTest, RecordedKnownContents) {
  write("w", "known");
  record_known_hashes(root_, {{"w", "id-from-server", std::nullopt}, {"missing", "x", std::nullopt}}, *cache_);
  // The id is made up and matches no content, so seeing it again from the scan below means the
  // cache was used.
  EXPECT_EQ(cache_->entries.at("w").hash, "id-from-server");
  EXPECT_FALSE(cache_->entries.contains("missing"));
  // Nothing is left pending, which shows that the call flushed as well as recorded.
  EXPECT_TRUE(cache_->dirty.empty());
  EXPECT_EQ(full().files.at("w").hash, "id-from-server");
  // Seen by its writer: recorded as it saw it, not looked at again.
  record_known_hashes(root_, {{"seen", "id-seen", platform::EntryInfo{platform::EntryKind::File, 3, 1234, true}}},
                      *cache_);
  // No file of this name exists, so the size and time can only be those the writer handed over.
  EXPECT_EQ(cache_->entries.at("seen").size, 3);
  EXPECT_EQ(cache_->entries.at("seen").mtime_ns, 1234);
}

TEST(ScanNames, OwnTempNamesAndFileTimes) {
  EXPECT_TRUE(is_own_temp_name(".norvane-part"));
  EXPECT_TRUE(is_own_temp_name("a.norvane-part"));
  EXPECT_TRUE(is_own_temp_name(".norvane-x"));
  EXPECT_FALSE(is_own_temp_name("norvane-part"));
  EXPECT_FALSE(is_own_temp_name("x.norvane"));
  // 116444736000000000 ticks is the start of 1970, and one tick either way is 100 ns. Zero ticks
  // would be about -1.16e19 ns, beyond 64 bits, so it saturates, at the negated maximum and not at
  // the type's minimum.
  struct Case {
    std::int64_t ticks;
    std::int64_t ns;
  } cases[] = {
      {116444736000000000, 0},
      {116444736000000001, 100},
      {116444735999999999, -100},
      {116444736000000000 + 10000000, 1000000000},
      {0, -std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(mtime_ns(c.ticks), c.ns) << c.ticks;
}

}  // namespace
}  // namespace norvane::scan
