#include "ops/delete.h"

#include <gtest/gtest.h>

namespace norvane::ops::delete_ {
namespace {

TEST(DeleteClassify, SevenRulesFirstOneWins) {
  local_db::ServerFiles server;
  for (const char* p : {"a.png", "Art/x.png", "Art/y.png", "Old/moved.png", "Old/kept.png", "src.png"})
    server.emplace(p, local_db::ServerFile{"h", 1, 1});
  scan::LocalFiles local;
  for (const char* p : {"new.png", "Scratch/one.txt", "Scratch/deep/two.txt", "dst.png", "Art/local-only.png"})
    local.emplace(p, scan::LocalFile{});
  local_db::Changelist cl;
  cl.moves.emplace("dst.png", local_db::MoveEntry{"src.png", false});
  cl.moves.emplace("Elsewhere/moved.png", local_db::MoveEntry{"Old/moved.png", false});

  struct Case {
    std::vector<std::string> named;
    std::expected<Targets, std::string> want;
  };
  const Case cases[] = {
      // 1: the source of a recorded move: its file lives at the new path
      {{"src.png"}, Targets{{"src.png"}, {}, {}, {"dst.png"}}},
      // 2: a server file
      {{"a.png"}, Targets{{"a.png"}, {}, {}, {}}},
      // 3: a server folder: its files, not those a move took away, nor local-only files in it
      {{"Art"}, Targets{{"Art/x.png", "Art/y.png"}, {"Art"}, {}, {}}},
      {{"Old"}, Targets{{"Old/kept.png"}, {"Old"}, {}, {}}},
      // 4: the new path of a recorded move
      {{"dst.png"}, Targets{{"src.png"}, {}, {}, {"dst.png"}}},
      // 6: a folder that exists only here
      {{"Scratch"}, Targets{{}, {}, {"Scratch"}, {}}},
      // sorted, each once
      {{"a.png", "Art/x.png", "a.png", "Art"}, Targets{{"Art/x.png", "Art/y.png", "a.png"}, {"Art"}, {}, {}}},
      // 5: a local file the server never had
      {{"a.png", "new.png"},
       std::unexpected(std::string("new.png was never submitted, so there's nothing to delete on the server; delete "
                                   "it as you would any other file."))},
      // 7: nowhere
      {{"ghost.png"}, std::unexpected(std::string("There's no ghost.png in this project, on the server or on disk."))},
      // a prefix of a name is no folder
      {{"Ar"}, std::unexpected(std::string("There's no Ar in this project, on the server or on disk."))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.named, server, local, cl), c.want) << c.named.front();
  }
}

}  // namespace
}  // namespace norvane::ops::delete_
