// What the server answers when it cannot save its state, and what a crash right after leaves.
#include "project_fixture.h"

#include <filesystem>
#include <functional>

namespace testserver {
namespace {

namespace fs = std::filesystem;

class FailedSaves : public ProjectFixture {
 protected:
  // Makes the next saves of the state fail: the journal grown past the size that calls for a whole
  // copy, and a folder standing where that copy is written.
  void break_saves() {
    const fs::path journal = server->data_dir() / "state.journal";
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    for (std::uint64_t seed = 1; fs::file_size(journal) <= (8u << 20); ++seed) {
      Answer put = server->raw(
          "PUT", "/api/account/avatar", png + noise(1u << 20, seed),
          {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + bo}, {"Content-Type", "image/png"}});
      ASSERT_EQ(put.status, 200) << put.body;
    }
    fs::create_directories(in_the_way());
  }
  fs::path in_the_way() const { return server->data_dir() / "state.json.tmp" / "in-the-way"; }
  void mend_saves() { fs::remove_all(in_the_way().parent_path()); }
};

// A change the server could not save is not answered as done, through the API or the control
// endpoint; once saving works again the state is saved whole.
TEST_F(FailedSaves, AChangeThatCannotBeSavedIsAnsweredAsAFailure) {
  add_file(anna_desk, "a.txt", "first");
  const std::vector<std::pair<const char*, std::function<Answer()>>> changes = {
      {"a checkout",
       [&] {
         return post(anna_desk, at("/checkout"), {{"paths", {"a.txt"}}});
       }},
      {"a profile change",
       [&] {
         return server->api("PATCH", "/api/account", {{"statusLine", "away"}}, bo);
       }},
      {"a control change",
       [&] {
         return server->control("POST", "/_control/devices", {{"handle", "@bo"}, {"id", "x"}});
       }},
  };
  break_saves();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Answer answer = change();
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json()["code"], "internal") << answer.body;
  }
  mend_saves();
  ASSERT_EQ(post(anna_desk, at("/release"), {{"paths", {"a.txt"}}}).status, 200);
  json before = server->control("GET", "/_control/state").json();
  server->kill();
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->control("GET", "/_control/state").json(), before);
}

}  // namespace
}  // namespace testserver
