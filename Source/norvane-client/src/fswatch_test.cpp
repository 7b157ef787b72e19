/*
 * Feeds hand-made events to deliver_changes and checks what the handler of each watched root
 * hears. Two temporary roots are registered, and each handler appends what it gets to a list of
 * its own, so a call that reaches the wrong root shows up as well. The lists are read straight
 * after the delivery returns, so the handlers must have run by then.
 */
#include "fswatch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/testutil.h"

namespace norvane::daemon::fswatch {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::optional<std::vector<std::string>>>;

class FsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    one_ = dir_.path() / "one";
    two_ = dir_.path() / "two";
    // This folder exists on disk, while the tests' "a/file" and "a/b.txt" are never created; a
    // metadata change is dropped for the former and reported for the latter.
    fs::create_directories(one_ / "a/folder");
    fs::create_directories(two_);
    add(one_, one_calls_);
    add(two_, two_calls_);
  }
  void add(const fs::path& root, Calls& calls) {
    // Gives no canonical form, so the entry's default makes it equal to root and reported paths
    // are relative to that one folder.
    registry_.entries.push_back({root.string(), root, std::make_shared<const Handler>([&calls](const auto& paths) {
                                   calls.push_back(paths);
                                 })});
  }
  void deliver(Event event) { deliver_changes(registry_, event); }

  store::testing::TempFolder dir_;
  fs::path one_, two_;
  WatchRegistry registry_;
  Calls one_calls_, two_calls_;
};

using List = std::vector<std::string>;

TEST_F(FsWatch, TouchedPathsPerWorkspace) {
  // One event may touch several roots, and a path listed twice is reported twice: nothing is
  // merged or sorted.
  deliver({Kind::Modify, ModifyKind::Data, {one_ / "a/b.txt", two_ / "c", one_ / "a/b.txt"}});
  EXPECT_EQ(one_calls_, (Calls{List{"a/b.txt", "a/b.txt"}}));
  EXPECT_EQ(two_calls_, (Calls{List{"c"}}));
  // A path under neither root calls no handler at all, not even with an empty list.
  deliver({Kind::Create, ModifyKind::Any, {dir_.path() / "elsewhere/x"}});
  EXPECT_EQ(one_calls_.size(), 1u);
  EXPECT_EQ(two_calls_.size(), 1u);
}

TEST_F(FsWatch, WhatIsFilteredOut) {
  struct Case {
    const char* name;
    Event event;
  } quiet[] = {
      {"partial download", {Kind::Create, ModifyKind::Any, {one_ / "a/.x.0123456789ab.norvane-part"}}},
      {"own temp", {Kind::Create, ModifyKind::Any, {one_ / ".norvane-import-01"}}},
      {"own temp in a folder", {Kind::Modify, ModifyKind::Data, {one_ / "a/.norvane-replaced-0a1b"}}},
      {"folder metadata", {Kind::Modify, ModifyKind::Metadata, {one_ / "a/folder"}}},
      {"access", {Kind::Access, ModifyKind::Any, {one_ / "a/b"}}},
      {"root created", {Kind::Create, ModifyKind::Any, {one_}}},
  };
  for (const auto& c : quiet) {
    deliver(c.event);
    EXPECT_TRUE(one_calls_.empty()) << c.name;
    // Starts the next case afresh, so one unexpected call doesn't fail the cases after it.
    one_calls_.clear();
  }
  // What the scan reports as workspace files reaches it: a file's metadata change, a change beneath a
  // folder with such a name, and files whose names only hold the marker without beginning with it.
  const struct {
    Event event;
    const char* path;
  } heard[] = {
      {{Kind::Modify, ModifyKind::Metadata, {one_ / "a/file"}}, "a/file"},
      {{Kind::Modify, ModifyKind::Data, {one_ / ".norvane-dir/inner"}}, ".norvane-dir/inner"},
      {{Kind::Modify, ModifyKind::Data, {one_ / ".tmp.norvane-7"}}, ".tmp.norvane-7"},
      {{Kind::Create, ModifyKind::Any, {one_ / "a/.cfg.norvane-old"}}, "a/.cfg.norvane-old"},
      {{Kind::Modify, ModifyKind::Data, {one_ / "notes.norvane-draft"}}, "notes.norvane-draft"},
  };
  for (const auto& c : heard) {
    deliver(c.event);
    EXPECT_EQ(one_calls_, (Calls{List{c.path}})) << c.path;
    one_calls_.clear();
  }
}

TEST_F(FsWatch, ChangesThatCannotBeNarrowed) {
  deliver({Kind::Remove, ModifyKind::Any, {one_}});
  deliver({Kind::Modify, ModifyKind::Name, {one_}});
  // The byte 0xff can't occur in UTF-8, and such a path is reported as nullopt, not as text.
  deliver({Kind::Modify, ModifyKind::Data, {one_ / "bad\xff"}});
  // The last field is rescan: with events lost, the path that is given can't stand for all
  // changes.
  deliver({Kind::Modify, ModifyKind::Data, {one_ / "x"}, true});
  EXPECT_EQ(one_calls_, (Calls{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(two_calls_.empty());
  // With no path to tell the roots apart, an error or a rescan reaches every entry.
  deliver_changes(registry_, WatchError{});
  deliver({Kind::Other, ModifyKind::Any, {}, true});
  EXPECT_EQ(two_calls_, (Calls{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace norvane::daemon::fswatch
