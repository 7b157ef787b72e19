// Server preferences, limits and statistics.
#include "env.h"

namespace testserver_tests {
namespace {

// The complete object of a fresh server. Tests compare against it whole, so a preference that is
// added, dropped or given another default must be changed here too.
const json kDefaults = {{"name", "Norvane Test Server"}, {"defaultTimezone", "UTC"},    {"requireDescriptions", false},
                        {"enforceSafeNaming", true},     {"inviteCodesEnabled", true},  {"maxDevicesPerUser", 3},
                        {"onlineWindowSeconds", 120},    {"organizationEnabled", true}, {"membersScope", "server"},
                        {"availabilityScope", "server"}, {"webPortalEnabled", false}};

// A plain member gets the same full object as an admin would; without a token the answer is 401.
TEST(Preferences, EverySignedInAccountReadsThem) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string member = env.member("@lumo");
  EXPECT_EQ(env.api("GET", "/api/preferences", nullptr, member).json(), kDefaults);
  EXPECT_EQ(env.api("GET", "/api/preferences").status, 401);
}

TEST(Preferences, PutAnswersTheWholeObject) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // 10000 is the highest device limit accepted, as 10001 is refused in the next test. The name is
  // stored without the blanks around it.
  Answer a = env.api("PUT", "/api/preferences", {{"maxDevicesPerUser", 10000}, {"name", "  Studio  "}}, env.admin);
  ASSERT_EQ(a.status, 200) << a.body;
  // Built from the defaults with two keys changed, so the comparison also proves that a partial
  // PUT leaves the other preferences alone.
  json expected = kDefaults;
  expected["maxDevicesPerUser"] = 10000;
  expected["name"] = "Studio";
  EXPECT_EQ(a.json(), expected);
  EXPECT_EQ(env.api("GET", "/api/preferences", nullptr, env.admin).json(), expected);
  // The new name also shows in the server's public answer, which is asked for here without signing
  // in.
  EXPECT_EQ(env.s().raw("GET", "/api/server").json()["name"], "Studio");
}

TEST(Preferences, RefusedValuesNameTheirKeyAndChangeNothing) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // Values must have the exact JSON type: 1 is no boolean, "3" no number, and 2.0 is refused
  // although it is whole. The range rows sit just outside the limits, such as 0 and 10001.
  // 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1 if forced
  // into a signed one.
  struct Case {
    const char* key;
    json value;
  } cases[] = {
      {"name", ""},
      {"name", "   "},
      {"name", std::string(65, 'n')},
      {"name", "bell\x07"},
      {"name", 5},
      {"defaultTimezone", "Nowhere/Town"},
      {"requireDescriptions", "yes"},
      {"enforceSafeNaming", nullptr},
      {"inviteCodesEnabled", 1},
      {"maxDevicesPerUser", 0},
      {"maxDevicesPerUser", 10001},
      {"maxDevicesPerUser", 2.0},
      {"maxDevicesPerUser", "3"},
      {"maxDevicesPerUser", json::parse("18446744073709551615")},
      {"onlineWindowSeconds", 9},
      {"onlineWindowSeconds", 3601},
      {"organizationEnabled", "false"},
      {"membersScope", "everyone"},
      {"availabilityScope", true},
      {"webPortalEnabled", json::array()},
      {"colour", "blue"},
  };
  for (const auto& c : cases) {
    // A good key next to the bad one is not applied either.
    json body{{c.key, c.value}, {"requireDescriptions", true}};
    // When the key under test is requireDescriptions itself, it cannot also be the good key, so
    // webPortalEnabled takes that part. Both are false by default, so a true applied by mistake
    // would show in the check after the loop.
    if (std::string(c.key) == "requireDescriptions") body = {{c.key, c.value}, {"webPortalEnabled", true}};
    Answer a = env.api("PUT", "/api/preferences", body, env.admin);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_EQ(a.json()["code"], "bad-preference") << body.dump();
    EXPECT_EQ(a.json()["key"], c.key) << body.dump();
    // The error text must start with the key and a blank, as in "name ...", so a person can see
    // which preference was refused.
    EXPECT_TRUE(a.json().value("error", "").starts_with(std::string(c.key) + " ")) << a.body;
  }
  EXPECT_EQ(env.api("GET", "/api/preferences", nullptr, env.admin).json(), kDefaults);
  // A body that is not an object is a bad request with no key to blame, while an empty object is
  // valid and changes nothing.
  EXPECT_EQ(env.api("PUT", "/api/preferences", json::array(), env.admin).json()["code"], "bad-request");
  EXPECT_EQ(env.api("PUT", "/api/preferences", json::object(), env.admin).json(), kDefaults);
}

TEST(Limits, StorageFiguresFollowTheBasis) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // No quota is set yet, so the figures are based on the disk, and the plan name is left out
  // instead of being sent empty.
  json disk = env.api("GET", "/api/admin/limits", nullptr, env.admin).json();
  EXPECT_EQ(disk["storage"]["basis"], "disk");
  EXPECT_EQ(disk["projects"], (json{{"count", 0}, {"limit", 1000}}));
  EXPECT_EQ(disk["admins"], json::object());
  EXPECT_EQ(disk["managed"], false);
  EXPECT_FALSE(disk.contains("planName"));

  ASSERT_EQ(env.s()
                .control("POST", "/_control/limits",
                         {{"storage_quota", 1000},
                          {"managed", true},
                          {"plan_name", "Small"},
                          {"manage_url", "https://example.test/plan"}})
                .status,
            200);
  json quota = env.api("GET", "/api/admin/limits", nullptr, env.admin).json();
  // The free space is what remains of the quota: 1000 - 0 = 1000.
  EXPECT_EQ(quota["storage"],
            (json{{"warn", false}, {"basis", "quota"}, {"usedBytes", 0}, {"limitBytes", 1000}, {"freeBytes", 1000}}));
  EXPECT_EQ(quota["managed"], true);
  // Statistics give the disk's free space, not what is left of the quota.
  ASSERT_EQ(env.s().control("POST", "/_control/limits", {{"disk_free", 123456}}).status, 200);
  EXPECT_EQ(env.api("GET", "/api/admin/stats", nullptr, env.admin).json()["freeBytes"], 123456);
  // The call before sent only disk_free, so the quota of 1000 from the earlier call must still be
  // in force.
  EXPECT_EQ(env.api("GET", "/api/admin/stats", nullptr, env.admin).json()["limitBytes"], 1000);
  // Reads the answer fetched before disk_free was changed, so these two lines say nothing about
  // the state after that call.
  EXPECT_EQ(quota["planName"], "Small");
  EXPECT_EQ(quota["manageUrl"], "https://example.test/plan");
}

TEST(Stats, ListEveryProject) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_TRUE(env.s().seed_project("Game"));
  // Sets the free space to a known figure, so that the whole answer can be compared.
  ASSERT_EQ(env.s().control("POST", "/_control/limits", {{"disk_free", 5000}}).status, 200);
  json stats = env.api("GET", "/api/admin/stats", nullptr, env.admin).json();
  // A project without content is still listed, with zeros. The limit is 0 because no quota was
  // set.
  EXPECT_EQ(stats, (json{{"storage", "disk"},
                         {"limitBytes", 0},
                         {"totalBytes", 0},
                         {"freeBytes", 5000},
                         {"buildsBytes", 0},
                         {"backupsBytes", 0},
                         {"projects", {{{"name", "Game"}, {"bytes", 0}, {"files", 0}, {"revisions", 0}}}}}));
}

}  // namespace
}  // namespace testserver_tests
