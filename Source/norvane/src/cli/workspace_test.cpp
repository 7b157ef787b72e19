// Choosing the workspace a command works in.

#include "cli/workspace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace norvane::cli {
namespace {

// The registry's shape as the choice reads it.
struct Entry {
  // The constants below fill these by position, so reordering the fields would silently change
  // what every row of the test means.
  std::string id, root, origin, projectId, projectName, handle;
  bool operator==(const Entry&) const = default;
};
struct ActiveChoice {
  std::string origin, projectId;
};
// Offers the members the choice is exercised with: the active choice, the list of workspaces and
// the lookup by folder.
struct FakeRegistry {
  struct {
    std::optional<ActiveChoice> active;
    std::vector<Entry> workspaces;
  } file;
  // Returns the first entry in list order whose root begins the path, so "/work/art/sub" yields
  // kArt through "/work/art", and "/elsewhere" yields nothing.
  std::optional<Entry> find_containing(const std::filesystem::path& path) const {
    for (const Entry& e : file.workspaces) {
      if (path.string().starts_with(e.root)) return e;
    }
    return std::nullopt;
  }
};

const Entry kGame{"w1", "/work/game", "https://a:8666", "p1", "Game", "@lumo"};
const Entry kArt{"w2", "/work/art", "https://a:8666", "p2", "My Art", "@lumo"};
// Shares project id and name with kGame but not the origin, so only an active choice that matches
// on both origin and id can pick it.
const Entry kGameOther{"w3", "/other/game", "https://b:8666", "p1", "Game", "@lumo"};

TEST(SelectWorkspace, ByProjectFolderAndActiveChoice) {
  FakeRegistry registry;
  registry.file.workspaces = {kGame, kArt, kGameOther};
  struct Case {
    std::optional<std::string> project;
    std::string cwd;
    std::optional<ActiveChoice> active;
    // Either the entry expected to be chosen or the exact error message.
    std::variant<Entry, std::string> result;
  };
  const std::string nowhere(kNotInWorkspace);
  // A project that was asked for but not found is an error even inside a workspace: "game" differs
  // from "Game" by case and is refused although the folder is /work/game.
  const Case cases[] = {
      {"Game", "/work/art/sub", {}, kGame},  // -p wins over the folder; the first entry in list order
      {"p2", "/elsewhere", {}, kArt},        // by id
      {"game",
       "/work/game",
       {},
       "game isn't linked to a folder on this computer; run 'norvane link game FOLDER' first."},
      {"My Proj",
       "/work/game",
       {},
       "My Proj isn't linked to a folder on this computer; run 'norvane link \"My Proj\" FOLDER' first."},
      {{}, "/work/art/Content", {}, kArt},
      {{}, "/elsewhere", ActiveChoice{"https://b:8666", "p1"}, kGameOther},
      {{}, "/work/art", ActiveChoice{"https://b:8666", "p1"}, kArt},  // the folder wins over `use`
      {{}, "/elsewhere", ActiveChoice{"https://c:8666", "p1"}, nowhere},
      {{}, "/elsewhere", {}, nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project.value_or("(none)") + " in " + c.cwd);
    registry.file.active = c.active;
    auto chosen = select_workspace(c.project, c.cwd, registry);
    if (const auto* entry = std::get_if<Entry>(&c.result)) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which must hold
      // a value.
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, *entry);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), std::get<std::string>(c.result));
    }
  }
}

TEST(SelectWorkspace, QuoteWord) {
  EXPECT_EQ(quote_word("@lumo"), "@lumo");
  EXPECT_EQ(quote_word("Art/Level_01.umap"), "Art/Level_01.umap");
  EXPECT_EQ(quote_word("my-project"), "my-project");
  EXPECT_EQ(quote_word(""), "");
  EXPECT_EQ(quote_word("My Game"), "\"My Game\"");
  EXPECT_EQ(quote_word("Café"), "\"Café\"");
  EXPECT_EQ(quote_word("Bob's Game"), "\"Bob's Game\"");
  EXPECT_EQ(quote_word("a\"b"), "'a\"b'");
  // Text with "$" goes in single quotes, where the shell expands nothing; the apostrophe closes
  // them, is written as \' and opens them again.
  EXPECT_EQ(quote_word("it's $(x)"), "'it'\\''s $(x)'");
}

// A suggested command pasted into a shell names the word as it is, whatever the word holds.
TEST(SelectWorkspace, AQuotedWordReadsBackThroughAShell) {
  for (const std::string word :
       {"My Game", "Café", "a\"b", "x$(echo ran)", "`id`", "$HOME", "a\\b", "wow!", "it's", "'", "a;b|c&d", "\"$x\""}) {
    // The word is quoted twice: popen's own shell unwraps the script into one argument for sh -c,
    // and that inner shell unwraps the word for printf. Since printf %s adds no line feed, the
    // output must equal the word byte for byte.
    const std::string script = "printf %s " + quote_word(word);
    std::array<char, 256> buffer{};
    std::string echoed;
    FILE* shell = popen(("sh -c " + quote_word(script)).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), shell)) > 0;) echoed.append(buffer.data(), n);
    EXPECT_EQ(pclose(shell), 0) << word;
    EXPECT_EQ(echoed, word) << quote_word(word);
  }
}

}  // namespace
}  // namespace norvane::cli
