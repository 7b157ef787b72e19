// Locks and submits between two accounts on several devices, over real sockets.
#include "project_fixture.h"

namespace testserver {
namespace {

using LocksAndSubmits = ProjectFixture;

// Starting from an array keeps an empty list as [] rather than null, so the result compares equal
// to the lists in the server's answers.
json paths(std::initializer_list<const char*> list) {
  json out = json::array();
  for (const char* p : list) out.push_back(p);
  return out;
}

// A lock belongs to an account together with a device, so Anna's laptop is as much a stranger to
// her desk's lock as Bo is. The steps build on each other: the one lock taken first is contended
// for, blocks an edit, is forced open and then goes to Bo.
TEST_F(LocksAndSubmits, TwoAccountsOnTwoDevicesContendForALock) {
  add_file(anna_desk, "art/hero.png", "hero");
  add_file(anna_desk, "art/villain.png", "villain");

  // A path that isn't at head doesn't fail the request: the answer is still 200, and each path is
  // reported in its own list.
  Answer first = post(anna_desk, at("/checkout"), {{"paths", paths({"art/hero.png", "nope.png"})}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["locked"], paths({"art/hero.png"}));
  EXPECT_EQ(first.json()["missing"], paths({"nope.png"}));

  struct Case {
    std::string who, token;
    const char* list;  // the list the path lands in
  } cases[] = {
      {"the holder again", anna_desk, "already"},
      {"the holder's other device", anna_laptop, "conflicts"},
      {"another account", bo, "conflicts"},
  };
  for (const auto& c : cases) {
    Answer a = post(c.token, at("/checkout"), {{"paths", paths({"art/hero.png"})}});
    ASSERT_EQ(a.status, 200) << c.who;
    // The path must land in exactly one list, so the other three are checked to be empty as well.
    for (const char* list : {"locked", "already", "conflicts", "missing"})
      EXPECT_EQ(a.json()[list].size(), std::string(list) == c.list ? 1u : 0u) << c.who << " " << list;
    if (std::string(c.list) == "conflicts") {
      EXPECT_EQ(a.json()["conflicts"][0]["holder"], "@anna") << c.who;
      EXPECT_EQ(a.json()["conflicts"][0]["deviceName"], "Test machine") << c.who;
    }
  }

  // Only the holder's own device releases; a member can't unlock someone else's lock.
  EXPECT_EQ(post(anna_laptop, at("/release"), {{"paths", paths({"art/hero.png"})}}).json()["notHeld"],
            paths({"art/hero.png"}));
  // The path names the folder, not the file. The refusal covers the whole request, and the lock
  // list read next still holds Anna's lock.
  EXPECT_EQ(post(bo, at("/unlock"), {{"paths", paths({"art"})}}).status, 403);
  Answer locks = get(bo, at("/locks"));
  ASSERT_EQ(locks.json()["locks"].size(), 1u);
  EXPECT_EQ(locks.json()["locks"][0]["device"], "anna-desk");

  // Bo's edit is refused while Anna holds the file.
  json tree = get(bo, at("/tree")).json();
  // The tree comes in byte order, so art/hero.png stands before art/villain.png; the assertion
  // below guards the index.
  json hero = tree["files"][0];
  ASSERT_EQ(hero["path"], "art/hero.png");
  // Content and base are copied from the head, so the base is up to date and the lock is what the
  // submit is refused for.
  json edit = {{{"op", "edit"},
                {"path", "art/hero.png"},
                {"hash", hero["hash"]},
                {"size", hero["size"]},
                {"base", {{"revision", hero["revision"]}, {"hash", hero["hash"]}}}}};
  Answer refused = submit(bo, edit);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["code"], "locked-by-other");

  // The administrator's unlock frees it for Bo, and the feed tells who did what.
  Answer unlocked = post(root, at("/unlock"), {{"paths", paths({"art/"})}});
  // Unlocking the folder names only what was locked under it: villain.png was never checked out
  // and isn't listed.
  EXPECT_EQ(unlocked.json()["released"], paths({"art/hero.png"}));
  EXPECT_EQ(post(bo, at("/checkout"), {{"paths", paths({"art/hero.png"})}}).json()["locked"], paths({"art/hero.png"}));

  // Two adds, Anna's lock, root's unlock and Bo's lock make five events. The repeated and
  // conflicting checkouts, the failed release, the refused unlock and the refused submit add none,
  // which is why the unlock is found at index 3.
  json events = get(bo, at("/feed?after=0")).json()["events"];
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"revision", "revision", "lock", "unlock", "lock"}));
  json unlock = events[3];
  EXPECT_EQ(unlock["forced"], true);
  EXPECT_EQ(unlock["holder"], "@anna");
  EXPECT_EQ(unlock["by"], "@root");
}

// Walks one file through four revisions: Anna's add, Bo's edit, Anna's edit once she has caught
// up, and Bo's rollback. The later counts and indexes depend on that order.
TEST_F(LocksAndSubmits, OutdatedBaseIsRefusedUntilTheSubmitterCatchesUp) {
  std::uint64_t r1 = add_file(anna_desk, "doc.txt", "one");
  std::string h1 = get(anna_desk, at("/tree")).json()["files"][0]["hash"];
  // Both contents are stored before either edit is submitted; a change then refers to its content
  // by hash and size.
  std::string two = push_content(bo, "two"), three = push_content(anna_desk, "three");

  // Gives a list holding a single change, the form both submit and the changes request take. The
  // base is passed in separately so the same edit can be sent from an old or a current revision.
  auto edit = [](const std::string& hash, std::uint64_t size, std::uint64_t base_rev, const std::string& base_hash) {
    return json{{{"op", "edit"},
                 {"path", "doc.txt"},
                 {"hash", hash},
                 {"size", size},
                 {"base", {{"revision", base_rev}, {"hash", base_hash}}}}};
  };
  Answer by_bo = submit(bo, edit(two, 3, r1, h1));
  ASSERT_EQ(by_bo.status, 200) << by_bo.body;
  std::uint64_t r2 = by_bo.json()["revision"];

  // Anna still works from revision 1.
  Answer opened = post(anna_desk, at("/submits"), {{"description", "mine"}});
  std::string s = opened.json()["submit"];
  // Adding a change with an outdated base still answers 200; the base is compared with the head at
  // the check and again at the commit.
  ASSERT_EQ(post(anna_desk, at("/submits/" + s + "/changes"), {{"changes", edit(three, 5, r1, h1)}}).status, 200);
  Answer check = post(anna_desk, at("/submits/" + s + "/check"), nullptr);
  EXPECT_EQ(check.json()["ok"], false);
  EXPECT_EQ(check.json()["refused"][0]["code"], "outdated");
  // The refused commit leaves the submit open, so it can still be deleted. After that its id is
  // unknown and a check answers 404.
  EXPECT_EQ(post(anna_desk, at("/submits/" + s + "/commit"), nullptr).status, 409);
  EXPECT_EQ(server->api("DELETE", at("/submits/" + s), nullptr, anna_desk).status, 200);
  EXPECT_EQ(post(anna_desk, at("/submits/" + s + "/check"), nullptr).status, 404);

  // After catching up with revision 2 the same change lands, and a repeated commit answers the same.
  json head = get(anna_desk, at("/tree")).json()["files"][0];
  // Bo's edit is the head now, so r2 with the head's hash is the base that the second try needs.
  EXPECT_EQ(head["revision"], r2);
  opened = post(anna_desk, at("/submits"), {{"description", "mine, again"}});
  s = opened.json()["submit"];
  post(anna_desk, at("/submits/" + s + "/changes"), {{"changes", edit(three, 5, r2, head["hash"])}});
  EXPECT_EQ(post(anna_desk, at("/submits/" + s + "/check"), nullptr).json()["refused"], json::array());
  Answer landed = post(anna_desk, at("/submits/" + s + "/commit"), nullptr);
  ASSERT_EQ(landed.status, 200) << landed.body;
  // The whole answer is compared, revision number included. The three history entries below
  // confirm that the repeat made no further revision.
  EXPECT_EQ(post(anna_desk, at("/submits/" + s + "/commit"), nullptr).json(), landed.json());

  json history = post(bo, at("/history"), {{"limit", 10}, {"paths", {"doc.txt"}}}).json()["histories"]["doc.txt"];
  // Newest first: Anna's "three", Bo's "two", then Anna's "one".
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["author"], "@anna");
  EXPECT_EQ(history[1]["author"], "@bo");

  // Rolling back to revision 1 makes a fourth revision with the first content.
  Answer back = post(bo, at("/rollback"), {{"path", "doc.txt"}, {"revision", r1}});
  ASSERT_EQ(back.status, 200) << back.body;
  // The rollback is a new revision whose change carries the old content's hash and names the
  // revision it came from; the history before it stays.
  json change = get(bo, at("/revisions/" + std::to_string(back.json()["revision"].get<int>()))).json()["changes"][0];
  EXPECT_EQ(change["hash"], h1);
  EXPECT_EQ(change["rolledBackTo"], r1);
  std::string rev = at("/revisions/" + std::to_string(back.json()["revision"].get<int>()));
  // The revision holds one change, so continuing after change 1 gives an empty page, not an error.
  EXPECT_EQ(get(bo, rev + "?after=1").json()["changes"], json::array());
  // Only a plain unsigned whole number is taken: text, a sign, a fraction and an empty value are
  // each refused rather than read as 0.
  for (const char* after : {"x", "-1", "1.0", ""}) EXPECT_EQ(get(bo, rev + "?after=" + after).status, 400) << after;
  EXPECT_EQ(post(bo, at("/rollback"), {{"path", "doc.txt"}, {"revision", 99}}).status, 404);

  // A scripted refusal shows up in the check like a rule's.
  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"refuse", {{"new.txt", "unsafe-name"}}}}).status, 200);
  // Reuses the content of "two", already stored and 3 bytes long, so the add is sound apart from
  // the scripted refusal.
  Answer scripted = submit(bo, {{{"op", "add"}, {"path", "new.txt"}, {"hash", two}, {"size", 3}}});
  EXPECT_EQ(scripted.status, 409);
  EXPECT_EQ(scripted.json()["code"], "unsafe-name");
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// Losing membership ends access and locks together, so no file stays held by someone who can't
// release it.
TEST_F(LocksAndSubmits, RemovingAMemberReleasesTheirLocksAndTellsTheFeed) {
  add_file(anna_desk, "a.txt", "a");
  ASSERT_EQ(post(anna_desk, at("/checkout"), {{"paths", {"a.txt"}}}).status, 200);
  ASSERT_EQ(server->api("DELETE", "/api/admin/projects/" + project + "/members/@anna", nullptr, root).status, 200);
  EXPECT_EQ(get(anna_desk, at("/locks")).status, 403);
  EXPECT_EQ(get(bo, at("/locks")).json()["locks"], json::array());
  // Event 1 is the revision and event 2 Anna's lock, so reading after 2 leaves the forced unlock
  // as 3 and the member's removal as 4, in that order.
  json events = get(bo, at("/feed?after=2")).json()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "unlock");
  EXPECT_EQ(events[0]["forced"], true);
  EXPECT_EQ(events[0]["by"], "@root");
  EXPECT_EQ(events[1], (json{{"seq", 4}, {"kind", "member"}, {"change", "removed"}, {"handle", "@anna"}}));
}

}  // namespace
}  // namespace testserver

namespace testserver {
namespace {

// A client that gets no answer can't tell whether its commit landed, so asking again has to be
// harmless.
TEST_F(LocksAndSubmits, ACommitWhoseAnswerWasLostAnswersTheSameRevisionAgain) {
  std::string id = push_content(anna_desk, "content");
  Answer opened = post(anna_desk, at("/submits"), {{"description", "lost answer"}});
  std::string s = opened.json()["submit"];
  post(anna_desk, at("/submits/" + s + "/changes"),
       {{"changes", {{{"op", "add"}, {"path", "a.txt"}, {"hash", id}, {"size", 7}}}}});
  // The path is the route's pattern, so the fault needs no real ids. The dropped answer reaches
  // the client as status 0, and the next commit is answered, so the fault is used up by one
  // request.
  ASSERT_TRUE(server->add_fault(
      {{"method", "POST"}, {"path", "/api/projects/{project}/submits/{submit}/commit"}, {"drop", "after"}}));
  EXPECT_EQ(post(anna_desk, at("/submits/" + s + "/commit"), nullptr).status, 0);
  Answer again = post(anna_desk, at("/submits/" + s + "/commit"), nullptr);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["revision"], 1);
  // One revision after two commit requests: the second didn't commit the change again.
  EXPECT_EQ(get(bo, at("/log?limit=50")).json()["revisions"].size(), 1u);
  EXPECT_EQ(server->api("DELETE", at("/submits/" + s), nullptr, anna_desk).status, 404);  // committed
}

}  // namespace
}  // namespace testserver
