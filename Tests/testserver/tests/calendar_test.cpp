// Availability and meetings over real sockets.
#include "env.h"
#include "util.h"

namespace testserver_tests {
namespace {

// Turns the answer's list of people into one object keyed by handle, so a comparison ignores their
// order yet still fails when somebody is missing or extra. A status other than 200 is recorded as
// a failure, but the parsing below goes on.
json people_of(Env& env, const std::string& token, const std::string& query = "") {
  Answer a = env.api("GET", "/api/availability" + query, nullptr, token);
  EXPECT_EQ(a.status, 200) << a.body;
  json out = json::object();
  // The loop walks inside this object, so it needs a name that outlives the loop. Being const, its
  // operator[] doesn't insert a missing key, and "people" must therefore be there.
  const json answer = a.json();
  for (const auto& p : answer["people"]) out[p["handle"].get<std::string>()] = p["slots"];
  return out;
}

TEST(Calendar, AvailabilityReplacesTheBearersSlotsAndFollowsTheScope) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string ann = env.member("@ann"), ben = env.member("@ben");
  // @ben is left out of the project on purpose: he is the outsider in the last part.
  auto project = env.s().seed_project("Game", {"@ann"});
  ASSERT_TRUE(project) << project.error();

  EXPECT_EQ(env.api("PUT", "/api/availability", {{"slots", {1, 2, 30}}}, ann).status, 200);
  EXPECT_EQ(env.api("PUT", "/api/availability", {{"slots", {167}}}, ben).status, 200);
  EXPECT_EQ(env.api("PUT", "/api/availability", {{"slots", {5, 6}}}, ann).status, 200);  // replaces
  // With the default scope @ben also sees people he shares no project with. @Root never stored
  // slots and is listed with an empty array, not left out.
  EXPECT_EQ(people_of(env, ben), (json{{"@Root", json::array()}, {"@ann", {5, 6}}, {"@ben", {167}}}));

  // A slot is a whole hour of the week, 0 to 167 (7 * 24 = 168 of them), in strictly rising order.
  // Each body breaks one of these rules; 168 is the first value past the end, and 167 was accepted
  // above.
  struct Case {
    std::string name;
    json body;
  } refused[] = {
      {"descending", {{"slots", {3, 2}}}}, {"twice", {{"slots", {2, 2}}}},     {"past the week", {{"slots", {168}}}},
      {"negative", {{"slots", {-1}}}},     {"a fraction", {{"slots", {1.5}}}}, {"a text", {{"slots", {"3"}}}},
      {"no list", {{"slots", 3}}},         {"no slots", json::object()},
  };
  for (const auto& c : refused) {
    Answer a = env.api("PUT", "/api/availability", c.body, ann);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_FALSE(a.json().value("error", "").empty()) << c.name;
  }
  EXPECT_EQ(people_of(env, ann)["@ann"], json({5, 6}));  // nothing changed

  // Project scope: the members of the project asked for; an outsider may not ask.
  ASSERT_EQ(env.s().control("POST", "/_control/preferences", {{"availability_scope", "project"}}).status, 200);
  std::string in_game = "?project=" + (*project)["id"].get<std::string>();
  // The same caller now gets neither @Root nor @ben, because the project has @ann as its one
  // member.
  EXPECT_EQ(people_of(env, ann, in_game), (json{{"@ann", {5, 6}}}));
  // A project that exists but isn't the caller's gives 403, an unknown id 404.
  EXPECT_EQ(env.api("GET", "/api/availability" + in_game, nullptr, ben).status, 403);
  EXPECT_EQ(env.api("GET", "/api/availability?project=nope", nullptr, ann).status, 404);
}

TEST(Calendar, MeetingsOverlapTheWeekAskedAndOnlyTheirProposerOrAnAdminChangesThem) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string ann = env.member("@ann"), ben = env.member("@ben");
  // Hands back the answer unchecked, so the same helper serves proposals that must pass and ones
  // that must be refused.
  auto propose = [&](const std::string& token, const std::string& subject, const std::string& starts,
                     const std::string& ends) {
    return env.api("POST", "/api/meetings", {{"subject", subject}, {"startsAt", starts}, {"endsAt", ends}}, token);
  };
  Answer review = propose(ann, "Review", "2026-06-15T09:00:00.000Z", "2026-06-15T10:00:00.000Z");
  ASSERT_EQ(review.status, 200) << review.body;
  // The id is made by the server, so it is copied from the answer; the rest must match exactly,
  // with no further keys. The times went in with ".000" and come back without a fraction.
  EXPECT_EQ(review.json(), (json{{"id", review.json()["id"]},
                                 {"proposer", "@ann"},
                                 {"subject", "Review"},
                                 {"startsAt", "2026-06-15T09:00:00Z"},
                                 {"endsAt", "2026-06-15T10:00:00Z"}}));
  std::string id = review.json()["id"];
  // Runs from an hour before the week's end to an hour after it, so it belongs to the week by
  // overlap alone.
  ASSERT_EQ(propose(ben, "Late", "2026-06-21T23:00:00Z", "2026-06-22T01:00:00Z").status, 200);
  ASSERT_EQ(propose(ben, "Next week", "2026-06-22T09:00:00Z", "2026-06-22T10:00:00Z").status, 200);
  // The end must lie strictly after the start: a reversed pair and one of zero length are both
  // refused.
  EXPECT_EQ(propose(ann, "Backwards", "2026-06-15T10:00:00Z", "2026-06-15T09:00:00Z").status, 400);
  EXPECT_EQ(propose(ann, "Empty", "2026-06-15T10:00:00Z", "2026-06-15T10:00:00Z").status, 400);
  EXPECT_EQ(propose(ann, "No date", "soon", "2026-06-15T10:00:00Z").status, 400);
  EXPECT_EQ(env.api("POST", "/api/meetings", {{"subject", "No end"}, {"startsAt", "2026-06-15T10:00:00Z"}}, ann).status,
            400);

  // The page's week, URI-component encoded: meetings overlapping [from, to), by start.
  auto week = [&](const std::string& token) {
    Answer a = env.api("GET", "/api/meetings?from=2026-06-15T00%3A00%3A00.000Z&to=2026-06-22T00%3A00%3A00.000Z",
                       nullptr, token);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> subjects;
    const json answer = a.json();
    for (const auto& m : answer["meetings"]) subjects.push_back(m["subject"]);
    return subjects;
  };
  EXPECT_EQ(week(ben), (std::vector<std::string>{"Review", "Late"}));
  // Both bounds are required; there is no open-ended query.
  EXPECT_EQ(env.api("GET", "/api/meetings?from=2026-06-15T00:00:00Z", nullptr, ben).status, 400);

  json moved = {{"subject", "Review"}, {"startsAt", "2026-06-16T09:00:00Z"}, {"endsAt", "2026-06-16T11:00:00Z"}};
  EXPECT_EQ(env.api("PATCH", "/api/meetings/" + id, moved, ben).status, 403);
  EXPECT_EQ(env.api("DELETE", "/api/meetings/" + id, nullptr, ben).status, 403);
  // A PATCH may name a single field, which is checked against the stored others: an end of 08:00
  // falls before the stored start of 09:00.
  EXPECT_EQ(env.api("PATCH", "/api/meetings/" + id, {{"endsAt", "2026-06-15T08:00:00Z"}}, ann).status, 400);
  Answer patched = env.api("PATCH", "/api/meetings/" + id, moved, ann);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["startsAt"], "2026-06-16T09:00:00Z");
  // With just the subject sent, the times stay as @ann moved them, so the meeting still sorts
  // before "Late" in the next check.
  EXPECT_EQ(env.api("PATCH", "/api/meetings/" + id, {{"subject", "Review (admin)"}}, env.admin).status, 200);
  EXPECT_EQ(week(ann), (std::vector<std::string>{"Review (admin)", "Late"}));
  EXPECT_EQ(env.api("DELETE", "/api/meetings/" + id, nullptr, ann).status, 200);
  EXPECT_EQ(env.api("DELETE", "/api/meetings/" + id, nullptr, ann).status, 404);
  // Asked as administrator, so that a missing right can't be what refuses the call.
  EXPECT_EQ(env.api("PATCH", "/api/meetings/nope", moved, env.admin).status, 404);
  EXPECT_EQ(week(ann), (std::vector<std::string>{"Late"}));
}

TEST(Calendar, TimesReadAsIso8601) {
  const std::int64_t nine = 1781514000000;  // 2026-06-15T09:00:00Z
  // The offset is subtracted to reach UTC: 11:00 at +02:00 and 08:30 at -00:30 are both 09:00Z.
  // Refused are a missing zone, a space for the "T", a day the month lacks, a dot without digits,
  // hour 24 and empty text.
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2026-06-15T09:00:00Z", nine},         {"2026-06-15T09:00:00.250Z", nine + 250},
      {"2026-06-15T11:00:00+02:00", nine},    {"2026-06-15T08:30:00-00:30", nine},
      {"2026-06-15T09:00:00", std::nullopt},  {"2026-06-15 09:00:00Z", std::nullopt},
      {"2026-02-31T09:00:00Z", std::nullopt}, {"2026-06-15T09:00:00.Z", std::nullopt},
      {"2026-06-15T24:00:00Z", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(testserver::parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(Calendar, EveryCallAnswersNotEnabledWithOrganizationFeaturesOff) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_EQ(env.s().control("POST", "/_control/preferences", {{"organization_enabled", false}}).status, 200);
  // The bodies are valid and the caller is the administrator, so the switch is the one reason left
  // for a refusal. No meeting m1 was created either: 403 instead of 404 shows that the switch is
  // checked before the lookup.
  json meeting = {{"subject", "x"}, {"startsAt", "2026-06-15T09:00:00Z"}, {"endsAt", "2026-06-15T10:00:00Z"}};
  struct Case {
    std::string method, target;
    json body;
  } cases[] = {
      {"GET", "/api/availability", nullptr},
      {"PUT", "/api/availability", {{"slots", {1}}}},
      {"GET", "/api/meetings?from=2026-06-15T00:00:00Z&to=2026-06-22T00:00:00Z", nullptr},
      {"POST", "/api/meetings", meeting},
      {"PATCH", "/api/meetings/m1", meeting},
      {"DELETE", "/api/meetings/m1", nullptr},
  };
  for (const auto& c : cases) {
    Answer a = env.api(c.method, c.target, c.body, env.admin);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.target;
    // The code tells this refusal from the 403 of a caller who lacks the right.
    EXPECT_EQ(a.json().value("code", ""), "not-enabled") << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace testserver_tests
