/*
 * Exercises the folder requests against real directories on disk. The listing tests call
 * list_folder directly on a temporary root, while the others go through a daemon state and a
 * workspace linked by the Served fixture. Each answer is compared as serialized JSON or as exact
 * error text, and the requests that write are also checked by what they left on disk. The mkdir
 * test additionally reads state shared with the service's own refresh, so it takes the locks
 * guarding that state first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/requests/testutil.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "platform/folders.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
using testing::text_of;
namespace op = messages::op;

TEST(ListFolder, ListsFilesAndFoldersWithoutLinks) {
  const auto root = testserver::harness::make_temp_dir("norvane-list-");
  Served::write(root / "b.txt", "12345");
  Served::write(root / "sub/inner.txt", "x");
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_symlink(root / "b.txt", root / "link.txt");
  std::filesystem::create_directory_symlink(root / "sub", root / "linked");
  // The byte 0xff can't occur in UTF-8, so this name has no valid JSON string form; the count of
  // one file below shows that it is left out rather than failing the listing.
  Served::write(root / std::string("bad\xff"), "y");

  // An empty path means the root itself, and one level only: sub/inner.txt must not appear.
  auto top = list_folder(root.string(), "");
  ASSERT_TRUE(top) << top.error();
  const auto& files = *top->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(json::to_json(files[0].if_object()->at("path")), R"("b.txt")");
  EXPECT_EQ(json::to_json(files[0].if_object()->at("size")), "5");
  // A time given in seconds would be about a thousand times too small to pass.
  EXPECT_GT(*files[0].if_object()->at("modifiedMs").as_i64(), 1'600'000'000'000);
  EXPECT_EQ(json::to_json(top->if_object()->at("folders")), R"(["a","sub"])");

  // The trailing slash is accepted and not doubled, and the paths in the answer start from the
  // workspace root, not from the listed folder.
  auto sub = list_folder(root.string(), "sub/");
  ASSERT_TRUE(sub);
  EXPECT_EQ(json::to_json(sub->if_object()->at("files").if_array()->at(0).if_object()->at("path")),
            R"("sub/inner.txt")");
  // A file, a link to a folder, the parent and an absolute path all get the same answer. The link
  // is refused although its target lies inside the root.
  for (std::string_view bad : {"b.txt", "linked", "../", "/etc"}) {
    auto refused = list_folder(root.string(), std::string(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "That isn't a folder in the workspace.") << bad;
  }
  std::filesystem::remove_all(root);
}

// The path comes from a front end's JSON, where "\u0000" is a NUL byte: the system reads a path only
// up to it, so ".." followed by one must not pass as a name and list the folder above.
TEST(ListFolder, APathHoldingANulByteIsNotAFolderInTheWorkspace) {
  const auto base = testserver::harness::make_temp_dir("norvane-list-");
  const auto root = base / "ws";
  Served::write(root / "sub/inner.txt", "x");
  Served::write(base / "beside.txt", "not in the workspace");
  using namespace std::string_literals;
  // The s suffix keeps the bytes from the NUL on; a plain literal would end there and test just
  // "..". The last case is refused although its part before the NUL names a real folder.
  for (const std::string& bad : {"..\0"s, "..\0x"s, "sub/..\0"s, "sub\0"s}) {
    auto refused = list_folder(root.string(), bad);
    // The message is built only on failure, which is exactly when there is a value to dereference.
    EXPECT_FALSE(refused) << json::to_json(*refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), "That isn't a folder in the workspace.");
    }
  }
  std::filesystem::remove_all(base);
}

class FolderRequests : public Served {};

TEST_F(FolderRequests, MkdirMakesParentsAndNotesTheTopmostNewFolder) {
  const auto root = link("Game", "game");
  std::filesystem::create_directories(root / "art");
  // The service's own refresh, which the request wakes, takes the noted paths in: it is kept waiting
  // until they have been looked at.
  auto opened = async::block_on(lookup_open(state, root.string()));
  ASSERT_TRUE(opened) << opened.error().message;
  const std::shared_ptr<server::OpenWorkspace> open = *opened;
  {
    auto refresh_held = async::block_on(open->refresh_lock.lock());
    EXPECT_EQ(text_of(await(mkdir(state, op::Mkdir{root.string(), "art/hero/sheets"}))), "{}");
    EXPECT_TRUE(std::filesystem::is_directory(root / "art/hero/sheets"));
    std::lock_guard lock(open->state->touched_mutex);
    // art existed already, while hero and sheets are both new, so art/hero is noted and not the
    // full path requested.
    EXPECT_TRUE(open->state->touched_paths.contains("art/hero"));
  }
  {
    std::lock_guard lock(state->open_workspaces_m);
    // The request used the workspace opened above instead of adding a second one.
    EXPECT_EQ(state->open_workspaces.size(), 1u);
  }
  EXPECT_EQ(text_of(await(mkdir(state, op::Mkdir{root.string(), "art/hero"}))), "error: art/hero already exists.");
  EXPECT_EQ(text_of(await(mkdir(state, op::Mkdir{root.string(), "/art"}))),
            "error: That isn't a folder in the workspace.");
  // con is a reserved device name on Windows. Only the start is compared, since the reason follows
  // it.
  EXPECT_TRUE(
      text_of(await(mkdir(state, op::Mkdir{root.string(), "art/con"}))).starts_with("error: art/con can't be used: "));
  EXPECT_EQ(text_of(await(mkdir(state, op::Mkdir{"elsewhere", "x"}))), "error: 'elsewhere' is not a linked workspace");
}

TEST_F(FolderRequests, ImportCopiesUnlessProbing) {
  const auto root = link("Game", "game");
  const auto outside = dir / "outside";
  write(outside / "tune.ogg", "la la");
  // A probe succeeds without writing anything.
  auto probed =
      await(import_sources(state, op::Import{root.string(), "", {(outside / "tune.ogg").string()}, true, false}));
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_FALSE(std::filesystem::exists(root / "tune.ogg"));
  // The music folder doesn't exist yet, so the import has to make it.
  auto copied =
      await(import_sources(state, op::Import{root.string(), "music", {(outside / "tune.ogg").string()}, false, false}));
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(json::to_json(*copied), R"({"collisions":[],"copied":["music/tune.ogg"],"errors":[],"skipped":[]})");
  EXPECT_TRUE(std::filesystem::exists(root / "music/tune.ogg"));

  auto listed = await(list(state, op::List{root.string(), "music"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->if_object()->at("files").if_array()->size(), 1u);
}

// A source named past a NUL byte would be read from the file before it and written under that
// file's name, while the answer names another.
TEST_F(FolderRequests, ImportRefusesASourceHoldingANulByte) {
  using namespace std::string_literals;
  const auto root = link("Game", "game");
  const auto outside = dir / "outside";
  write(outside / "tune.ogg", "la la");
  write(outside / "pack/a.txt", "a");
  const std::string invalid = platform::error_text(std::make_error_code(std::errc::invalid_argument));
  // Cut at the NUL, each source names something that exists, a file and a folder, so a truncated
  // read would succeed instead of failing by itself.
  for (const std::string& source :
       {(outside / "tune.ogg").string() + "\0.png"s, (outside / "pack").string() + "\0x"s}) {
    for (const bool probe : {true, false}) {
      auto copied = await(import_sources(state, op::Import{root.string(), "", {source}, probe, true}));
      // The request as a whole succeeds; the refusal is reported per source under errors, alike
      // for a probe and a real import.
      ASSERT_TRUE(copied) << copied.error().message;
      const json::Value expected(
          json::Value::Object{{"collisions", json::Value(json::Value::Array{})},
                              {"copied", json::Value(json::Value::Array{})},
                              {"errors", json::Value(json::Value::Array{json::Value(json::Value::Object{
                                             {"error", json::Value(invalid)}, {"path", json::Value(source)}})})},
                              {"skipped", json::Value(json::Value::Array{})}});
      EXPECT_EQ(json::to_json(*copied), json::to_json(expected)) << probe;
    }
  }
  // These are the names a copy of the truncated sources would have had.
  EXPECT_FALSE(std::filesystem::exists(root / "tune.ogg"));
  EXPECT_FALSE(std::filesystem::exists(root / "pack"));
}

}  // namespace
}  // namespace norvane::daemon::requests
