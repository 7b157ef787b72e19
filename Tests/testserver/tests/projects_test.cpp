// Projects, members and invite codes.
#include "env.h"

namespace testserver_tests {
namespace {

// Takes the value under key from each item in list order, so a comparison with the result also
// checks how the server sorts.
std::vector<std::string> names(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key]);
  return out;
}

TEST(Projects, CreateListAndRefuse) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  Answer made = env.api("POST", "/api/admin/projects", {{"name", "Space Game!"}}, env.admin);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json()["project"]["id"];
  // The id is the name in lower case, with a dash for the space and the exclamation mark dropped.
  // The name with two spaces below comes to the same space-game, so it gets the suffix -2.
  EXPECT_EQ(id, "space-game");
  EXPECT_EQ(made.json()["project"]["name"], "Space Game!");
  // Ids stay unescaped-safe and unique, also for names that differ only in what is dropped.
  EXPECT_EQ(env.api("POST", "/api/admin/projects", {{"name", "Space  Game"}}, env.admin).json()["project"]["id"],
            "space-game-2");
  // The accented letters are dropped, not turned into z and t, which leaves just the two in the
  // middle.
  EXPECT_EQ(env.api("POST", "/api/admin/projects", {{"name", "Žluť"}}, env.admin).json()["project"]["id"], "lu");

  struct Case {
    json body;
    int status;
    const char* code;
  } cases[] = {
      {{{"name", "Space Game!"}}, 409, "name-taken"}, {{{"name", "   "}}, 400, "bad-name"},
      {{{"name", "tab\there"}}, 400, "bad-name"},     {{{"name", 7}}, 400, "bad-request"},
      {json::object(), 400, "bad-request"},
  };
  // Two names may share the base of their ids, as above, but the identical name is refused. A name
  // that is missing or not a string is a bad-request; a string that is blank or holds a tab is a
  // bad-name.
  for (const auto& c : cases) {
    Answer a = env.api("POST", "/api/admin/projects", c.body, env.admin);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.json()["code"], c.code) << c.body.dump();
  }
  json all = env.api("GET", "/api/admin/projects", nullptr, env.admin).json()["projects"];
  // The order is by name, not by creation: after "Space " the second space sorts before the G, so
  // the project made second comes first. Three entries also show that the refused requests created
  // nothing.
  EXPECT_EQ(names(all, "name"), (std::vector<std::string>{"Space  Game", "Space Game!", "Žluť"}));
  EXPECT_EQ(all[1],
            (json{{"id", "space-game"}, {"name", "Space Game!"}, {"headRevision", 0}, {"bytes", 0}, {"members", 0}}));
  // The creator is not made a member.
  EXPECT_TRUE(env.api("GET", "/api/projects", nullptr, env.admin).json()["projects"].empty());

  // Three projects exist by now, so a limit of 3 is already reached and the very next creation
  // must be refused.
  ASSERT_EQ(env.s().control("POST", "/_control/limits", {{"projects", 3}}).status, 200);
  Answer full = env.api("POST", "/api/admin/projects", {{"name", "One more"}}, env.admin);
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.json()["code"], "project-limit");
  json limits = env.api("GET", "/api/admin/limits", nullptr, env.admin).json()["projects"];
  EXPECT_EQ(limits["count"], 3);
  EXPECT_EQ(limits["limit"], 3);
  EXPECT_TRUE(limits["refusal"].is_string());
}

TEST(Projects, JoinWithInviteCodes) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string lumo = env.member("@lumo");
  std::string mira = env.member("@mira");
  std::string id = env.api("POST", "/api/admin/projects", {{"name", "Game"}}, env.admin).json()["project"]["id"];
  std::string invites = "/api/admin/projects/" + id + "/invites";
  json codes = env.api("GET", invites, nullptr, env.admin).json();
  std::string permanent = codes["permanent"], temporary = codes["temporary"];
  EXPECT_EQ(permanent.size(), 16u);
  EXPECT_NE(permanent, temporary);

  Answer bad = env.api("POST", "/api/projects/join", {{"code", "NOPE"}}, lumo);
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.json()["code"], "bad-invite-code");

  // The one-time code is used up by its first use.
  Answer joined = env.api("POST", "/api/projects/join", {{"code", temporary}}, lumo);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["project"], (json{{"id", id}, {"name", "Game"}}));
  // A used one-time code leaves the listing altogether; no new one takes its place until the
  // administrator asks for it.
  EXPECT_FALSE(env.api("GET", invites, nullptr, env.admin).json().contains("temporary"));
  // Someone who has not joined tries the used code, so the 404 cannot come from being a member
  // already.
  EXPECT_EQ(env.api("POST", "/api/projects/join", {{"code", temporary}}, mira).status, 404);

  // The lasting code, typed as the page shows it: grouped in fours, in any letter case.
  std::string typed;
  // A dash goes before positions 4, 8 and 12 but not before 0, so the 16 characters
  // ABCDEFGHIJKLMNOP would be typed as abcd-efgh-ijkl-mnop.
  for (std::size_t i = 0; i < permanent.size(); ++i) {
    typed += (i && i % 4 == 0 ? "-" : "") + std::string(1, static_cast<char>(std::tolower(permanent[i])));
  }
  EXPECT_EQ(env.api("POST", "/api/projects/join", {{"code", typed}}, mira).status, 200);
  json mine = env.api("GET", "/api/projects", nullptr, mira).json()["projects"];
  ASSERT_EQ(mine.size(), 1u);
  // The two members are @lumo and @mira; the administrator who created the project is not counted.
  EXPECT_EQ(mine[0], (json{{"id", id}, {"name", "Game"}, {"memberCount", 2}, {"headRevision", 0}}));

  // New codes replace the old ones.
  std::string fresh = env.api("POST", invites + "/permanent", nullptr, env.admin).json()["code"];
  EXPECT_NE(fresh, permanent);
  // A newcomer is needed here, because both earlier accounts are in the project and would not show
  // that the replaced code itself is refused.
  std::string another = env.member("@zed");
  EXPECT_EQ(env.api("POST", "/api/projects/join", {{"code", permanent}}, another).status, 404);
  std::string one_time = env.api("POST", invites + "/temporary", nullptr, env.admin).json()["code"];
  EXPECT_EQ(env.api("GET", invites, nullptr, env.admin).json()["temporary"], one_time);
  EXPECT_EQ(env.api("POST", invites + "/sometimes", nullptr, env.admin).status, 404);

  // With invite codes off, joining and the code endpoints answer not-enabled.
  ASSERT_EQ(env.api("PUT", "/api/preferences", {{"inviteCodesEnabled", false}}, env.admin).status, 200);
  // The code in fresh is still the current permanent one, so this refusal comes from the
  // preference and not from a stale code.
  EXPECT_EQ(env.api("POST", "/api/projects/join", {{"code", fresh}}, another).json()["code"], "not-enabled");
  EXPECT_EQ(env.api("GET", invites, nullptr, env.admin).json()["code"], "not-enabled");
  EXPECT_EQ(env.api("POST", invites + "/permanent", nullptr, env.admin).json()["code"], "not-enabled");
}

TEST(Projects, AssignAndRemoveMembers) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string lumo = env.member("@Lumo");
  std::string id = env.api("POST", "/api/admin/projects", {{"name", "Game"}}, env.admin).json()["project"]["id"];
  std::string base = "/api/admin/projects/" + id + "/members";
  // Assigning twice answers 200 both times and must leave a single entry, as the list below shows.
  // The handle is sent percent-encoded here and with a bare @ in the next request, and both forms
  // must reach the same route.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(env.api("PUT", base + "/%40lumo", nullptr, env.admin).status, 200);
  EXPECT_EQ(env.api("PUT", base + "/@root", nullptr, env.admin).status, 200);
  // Handles are listed as their accounts spell them, with capitals, though both were assigned in
  // lower case.
  EXPECT_EQ(env.api("GET", base, nullptr, env.admin).json()["members"], (json{"@Lumo", "@Root"}));
  EXPECT_EQ(env.api("GET", "/api/projects", nullptr, lumo).json()["projects"].size(), 1u);

  struct Case {
    const char* method;
    std::string path;
    int status;
  } cases[] = {
      {"PUT", base + "/@nobody", 404},
      {"PUT", "/api/admin/projects/nothing/members/@lumo", 404},
      {"GET", "/api/admin/projects/nothing/members", 404},
      {"DELETE", "/api/admin/projects/nothing/members/@lumo", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(env.api(c.method, c.path, nullptr, env.admin).status, c.status) << c.path;

  EXPECT_EQ(env.api("DELETE", base + "/@LUMO", nullptr, env.admin).status, 200);
  // Removal ignores letter case too, but unlike assignment it cannot be repeated: the second
  // request finds no member and answers 404.
  EXPECT_EQ(env.api("DELETE", base + "/@lumo", nullptr, env.admin).status, 404);
  EXPECT_TRUE(env.api("GET", "/api/projects", nullptr, lumo).json()["projects"].empty());
  EXPECT_EQ(env.api("GET", base, nullptr, env.admin).json()["members"], (json{"@Root"}));
}

TEST(Projects, DeleteNeedsTheExactName) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string id = env.api("POST", "/api/admin/projects", {{"name", "Game"}}, env.admin).json()["project"]["id"];
  std::string path = "/api/admin/projects/" + id;
  // The confirmation must match to the letter: another case, a trailing space, no body and a
  // number are each refused. The project must outlive all four attempts, or the real deletion
  // below would not find it.
  for (const json& body :
       {json{{"confirm", "game"}}, json{{"confirm", "Game "}}, json(nullptr), json{{"confirm", 1}}}) {
    EXPECT_EQ(env.api("DELETE", path, body, env.admin).status, 400) << body.dump();
  }
  // The confirmation holds an existing project's name, so the 404 is due to the unknown id alone.
  EXPECT_EQ(env.api("DELETE", "/api/admin/projects/nothing", {{"confirm", "Game"}}, env.admin).status, 404);
  ASSERT_EQ(env.api("DELETE", path, {{"confirm", "Game"}}, env.admin).status, 200);
  EXPECT_EQ(env.api("GET", path + "/members", nullptr, env.admin).status, 404);
  EXPECT_TRUE(env.api("GET", "/api/admin/projects", nullptr, env.admin).json()["projects"].empty());
  // Its id is never handed out again.
  EXPECT_EQ(env.api("POST", "/api/admin/projects", {{"name", "Game"}}, env.admin).json()["project"]["id"], "game-2");
}

}  // namespace
}  // namespace testserver_tests
