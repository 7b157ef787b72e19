/*
 * Checks that a walk fed with listings made ahead finds the same as one that lists every folder
 * itself. The tests write a small workspace, list it ahead in full or in part, and hand the
 * listings to a scan through the fixture. Files have to be written before the listing starts,
 * since a folder already listed is not read again by the walk that takes it. Scans within one test
 * share a hash cache, so a later one can reuse ids recorded by an earlier one.
 */
#include "scan/listings_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local_db/testutil.h"
#include "platform/beneath.h"
#include "scan/scan.h"

namespace norvane::scan {
namespace {

namespace fs = std::filesystem;
using local_db::testing::TempDir;

class ListingsAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = settings_.path() / "ws";
    fs::create_directories(root_);
    cache_ = load_cached_hashes(local_db::testing::open_db(settings_.path()));
  }

  void write(const fs::path& root, const std::string& path, std::string_view bytes) {
    fs::path full = root / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    // hash_files settles an id only when the file's time is at least two seconds old; an hour back
    // passes, so a second scan takes the id from the cache.
    fs::last_write_time(full, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  // Listings of every folder beneath the root, made to the end.
  std::shared_ptr<ListingsAhead> listed(std::size_t folders) {
    auto ahead = ListingsAhead::start(root_.string(), 3);
    EXPECT_NE(ahead, nullptr);
    while (ahead->folders_listed() < folders) std::this_thread::yield();
    ahead->stop();
    return ahead;
  }

  ScanResult scan(const ignore::Rules& rules, const Tracked& tracked, ListingsAhead* ahead) {
    // scan_workspace reads and updates the cache without locking it, so the caller holds the mutex
    // throughout.
    std::lock_guard lock(cache_->mutex);
    auto result = scan_workspace(root_.string(), rules, tracked, *cache_, nullptr, ahead);
    EXPECT_TRUE(result.has_value());
    return result.value_or(ScanResult{});
  }

  TempDir settings_;
  fs::path root_;
  std::shared_ptr<HashCache> cache_;
};

TEST_F(ListingsAheadTest, TheWalkTakesEachFolderListedAndFindsWhatItWouldHaveFound) {
  write(root_, "a.txt", "alpha");
  write(root_, "sub/deeper/b.bin", "beta");
  write(root_, "sub/.x.abcdefabcdef.norvane-part", "partial");
  write(root_, "build/out.o", "ignored");
  write(root_, "build/keep.o", "tracked inside an ignored folder");
  write(root_, "cache/x", "skipped folder");
  write(root_, "notes.log", "ignored file");
  fs::create_directory_symlink(root_ / "sub", root_ / "link-in");
  const auto rules = ignore::Rules::parse("build/\ncache/\n*.log\n");
  // The tracked file keeps folder_skipped from skipping build, so the walk enters it, reports
  // out.o as ignored and keeps keep.o as a file.
  const Tracked tracked{tracked_keys(std::make_shared<const PathSet>(PathSet{"build/keep.o"}))};
  const ScanResult walked = scan(rules, tracked, nullptr);

  // The root, sub, sub/deeper, build and cache: every folder, ignored or not, and no link followed.
  auto ahead = listed(5);
  // The wait in listed ends at five or more, so this also catches a sixth, such as link-in.
  EXPECT_EQ(ahead->folders_listed(), 5u);
  EXPECT_EQ(scan(rules, tracked, ahead.get()), walked);
  EXPECT_EQ(ahead->take(""), std::nullopt) << "the walk took the root's listing";
  EXPECT_EQ(ahead->take("sub/deeper"), std::nullopt);
  // The skipped folder was listed ahead but never walked.
  auto skipped = ahead->take("cache");
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].name, "x");
}

TEST_F(ListingsAheadTest, StoppedEarlyTheWalkListsTheRestItself) {
  for (int i = 0; i < 40; ++i) write(root_, "f" + std::to_string(i) + "/file.txt", std::to_string(i));
  const ScanResult walked = scan({}, {}, nullptr);
  auto ahead = ListingsAhead::start(root_.string(), 1);
  ASSERT_NE(ahead, nullptr);
  ahead->stop();  // wherever it got to
  // Where take has nothing, Walker::list opens the folder itself, so any split of the 41 folders
  // gives the same result.
  EXPECT_EQ(scan({}, {}, ahead.get()), walked);
  EXPECT_EQ(walked.files.size(), 40u);
}

TEST_F(ListingsAheadTest, ListingsOfAReplacedRootAreNotUsed) {
  write(root_, "old.txt", "listed before the root was replaced");
  auto ahead = listed(1);
  // The rename moves the folder that was listed; the next write creates a different one at the old
  // path, which makes scan_whole drop the listings.
  fs::rename(root_, settings_.path() / "ws.old");
  write(root_, "new.txt", "in the folder now at the root's path");
  const ScanResult result = scan({}, {}, ahead.get());
  EXPECT_TRUE(result.files.contains("new.txt"));
  EXPECT_FALSE(result.files.contains("old.txt"));
  auto root = platform::open_root(root_);
  ASSERT_TRUE(root);
  EXPECT_FALSE(ahead->lists(root->get()));
}

TEST_F(ListingsAheadTest, NoRootNoListing) {
  EXPECT_EQ(ListingsAhead::start((root_ / "missing").string(), 2), nullptr);
}

}  // namespace
}  // namespace norvane::scan
