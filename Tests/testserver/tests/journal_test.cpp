// The saved state's copy and journal read back in-process: a cut last line, a damaged line, a
// journal older than the copy, parts written as they grow.
#include "files_area.h"
#include "scratch_dir.h"
#include "state.h"

#include <gtest/gtest.h>

#include <fstream>

namespace testserver {
namespace {

void append_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

Change added(const std::string& path) {
  Change c;
  c.op = "add";
  c.path = path;
  c.hash = "id";
  c.size = 1;
  return c;
}

std::uint64_t journal_lines(const std::filesystem::path& dir) {
  std::ifstream in(dir / "state.journal");
  std::uint64_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(SavedState, ACutLastLineIsLeftOutAndWrittenOver) {
  ScratchDir dir;
  {
    Store store(dir.path());
    ASSERT_FALSE(store.load());
    ASSERT_FALSE(store.save());
    store.state().setup_code = "one";
    ASSERT_FALSE(store.save());
    store.state().setup_code = "two";
    ASSERT_FALSE(store.save());
  }
  append_text(dir.path() / "state.journal", R"({"ops":[["s","/setupCode","thr)");
  {
    Store store(dir.path());
    ASSERT_FALSE(store.load());
    EXPECT_EQ(store.state().setup_code, "two");
    store.state().setup_code = "four";
    ASSERT_FALSE(store.save());
  }
  Store store(dir.path());
  ASSERT_FALSE(store.load());
  EXPECT_EQ(store.state().setup_code, "four");
}

TEST(SavedState, ADamagedLineBeforeTheLastIsAnError) {
  ScratchDir dir;
  {
    Store store(dir.path());
    ASSERT_FALSE(store.load());
    ASSERT_FALSE(store.save());
  }
  append_text(dir.path() / "state.journal", "{\"ops\":[[\"s\",\n{\"ops\":[[\"s\",\"/setupCode\",\"x\"]]}\n");
  Store store(dir.path());
  auto err = store.load();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("damaged at line 2"), std::string::npos) << *err;
}

// A copy or a journal that is there but can't be read (here a link that leads nowhere but to
// itself) stops the start: read as absent, the state it holds would be dropped and written over.
TEST(SavedState, ASavedFileThatCannotBeReadIsAnError) {
  for (const char* name : {"state.json", "state.journal"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    {
      Store store(dir.path());
      ASSERT_FALSE(store.load());
      ASSERT_FALSE(store.save());
    }
    const auto file = dir.path() / name;
    std::filesystem::remove(file);
    std::filesystem::create_symlink(name, file);
    Store store(dir.path());
    auto err = store.load();
    ASSERT_TRUE(err) << "an unreadable file was taken for none";
    EXPECT_NE(err->find(name), std::string::npos) << *err;
    EXPECT_TRUE(std::filesystem::is_symlink(file));
  }
}

TEST(SavedState, UnchangedStateWritesNothingAndGrowingPartsOnlyTheirNewItems) {
  ScratchDir dir;
  Store store(dir.path());
  ASSERT_FALSE(store.load());
  ASSERT_FALSE(store.save());
  const std::uint64_t start = journal_lines(dir.path());
  ASSERT_FALSE(store.save());
  EXPECT_EQ(journal_lines(dir.path()), start);

  ProjectFiles& p = project_files(store.state(), "p1");
  for (int i = 0; i < 3; ++i) {
    p.contents.put("id" + std::to_string(i), Manifest{1, {{std::string(64, 'a'), 1}}});
    p.history.commit("@a", "2026-01-01T00:00:00Z", "r", {added("f" + std::to_string(i))});
    p.feed.append("revision", {{"revision", i + 1}});
    ASSERT_FALSE(store.save());
  }
  std::ifstream in(dir.path() / "state.journal");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  // The third save adds one revision, one content and one event to what is saved.
  EXPECT_EQ(last.find("\"r\",\"/"), std::string::npos) << last;
  EXPECT_NE(last.find(R"(["a","/sections/files/projects/p1/history",[)"), std::string::npos) << last;
  EXPECT_NE(last.find(R"(["m","/sections/files/projects/p1/contents",{"id2":)"), std::string::npos) << last;
  EXPECT_EQ(last.find("\"id1\""), std::string::npos) << last;

  Store again(dir.path());
  ASSERT_FALSE(again.load());
  EXPECT_EQ(again.state().to_json(), store.state().to_json());
}

TEST(SavedState, AJournalOlderThanTheCopyIsAlreadyInIt) {
  ScratchDir dir;
  {
    Store store(dir.path());
    ASSERT_FALSE(store.load());
    ASSERT_FALSE(store.save());
    ProjectFiles& p = project_files(store.state(), "p1");
    p.history.commit("@a", "2026-01-01T00:00:00Z", "r", {added("f")});
    ASSERT_FALSE(store.save());
    std::filesystem::copy_file(dir.path() / "state.journal", dir.path() / "old.journal");
    // A new copy whose journal was not started yet when the server stopped.
    ASSERT_FALSE(store.save_whole());
  }
  std::filesystem::rename(dir.path() / "old.journal", dir.path() / "state.journal");
  Store store(dir.path());
  ASSERT_FALSE(store.load());
  EXPECT_EQ(project_files(store.state(), "p1").history.revisions().size(), 1u);
}

}  // namespace
}  // namespace testserver
