/*
 * Checks how subscriptions match roots, which connections get which lines, and what the event
 * sources send. Each test builds its own ServiceFixture and connects front ends and plug-ins to
 * it. Reading `lines()` takes the lines out, so each expectation covers just what arrived since
 * the last read on that connection. The Delivery tests mostly drive the registry directly, while
 * the EventSources tests go through the functions that turn a change, a warning or a sign-in into
 * events.
 */
#include "daemon/server/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "daemon/server/events.h"
#include "daemon/server/testutil.h"

namespace norvane::daemon::server {
namespace {

using Kind = Subscription::Kind;
using Lines = std::vector<std::string>;
using testing::ServiceFixture;

// The path and the server flag are fixed, so a test can build the same event twice and compare its
// line.
messages::Event changed(std::string root) {
  return messages::event::WorkspaceChanged{std::move(root), std::vector<std::string>{"a.txt"}, false};
}

TEST(Subscriptions, FromTheRequest) {
  // A bare path text isn't taken as a list of one: like null and {}, it gives All. In [3,"/a"] the
  // number is dropped, and [] stays Only with no roots.
  struct Case {
    const char* workspaces;
    Kind kind;
    std::vector<std::string> roots;
  } cases[] = {
      {"null", Kind::All, {}}, {"\"C:/Work\"", Kind::All, {}},
      {"{}", Kind::All, {}},   {"[3,\"/a\"]", Kind::Only, {"/a"}},
      {"[]", Kind::Only, {}},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each case's text has to be valid JSON.
    auto s = Subscription::from_request(*json::parse_value(c.workspaces));
    EXPECT_EQ(s.kind, c.kind) << c.workspaces;
    EXPECT_EQ(s.roots, c.roots) << c.workspaces;
  }
}

TEST(Subscriptions, RootsCompareAsPaths) {
  Subscription only{Kind::Only, {"C:/Work/Game/"}};
#ifdef _WIN32
  EXPECT_TRUE(subscription_covers(only, "C:\\Work\\Game"));
  // Doubled separators, a `.` part and a trailing separator don't change the key, but letter case
  // does, even on Windows.
  EXPECT_TRUE(subscription_covers(only, "C:\\\\Work\\.\\Game\\"));
  EXPECT_FALSE(subscription_covers(only, "c:\\work\\game"));
#else
  // A backslash is a letter of a folder's name here.
  EXPECT_FALSE(subscription_covers(only, "C:\\Work\\Game"));
#endif
  EXPECT_TRUE(subscription_covers(only, "C:/Work/Game"));
  EXPECT_TRUE(subscription_covers(only, "C://Work/./Game/"));
  EXPECT_FALSE(subscription_covers(only, "c:/work/game"));
  // Roots match only when equal: a subscription to a folder doesn't cover its parent.
  EXPECT_FALSE(subscription_covers(only, "C:/Work"));
  EXPECT_TRUE(subscription_covers({Kind::All, {}}, "anything"));
  EXPECT_FALSE(subscription_covers({Kind::NotSubscribed, {}}, "anything"));
}

TEST(Delivery, EventsBySubscription) {
  ServiceFixture f;
  auto quiet = f.connect();
  auto only_a = f.connect(std::nullopt, {Kind::Only, {"/w/a"}});
  auto all = f.connect(std::nullopt, {Kind::All, {}});
  auto plugin = f.connect("/w/a");
  auto& registry = f.state->registry;

  // The root passed to `broadcast` picks the receivers, while the one inside the event is just
  // written into the line. The trailing slash here still matches the subscription to /w/a.
  registry.broadcast("/w/a/", changed("/w/a"));
  registry.broadcast("/w/b", changed("/w/b"));
  registry.broadcast(std::nullopt, messages::event::Server{"https://s", true, std::nullopt});
  registry.broadcast(std::nullopt, messages::event::Welcome{});

  EXPECT_EQ(quiet.lines(), Lines{});
  EXPECT_EQ(plugin.lines(), Lines{});
  EXPECT_EQ(only_a.lines(), Lines{messages::event_line(changed("/w/a"))});
  // All gets the two workspace events and the two without a root, 2 + 2 = 4; `only_a` got just the
  // first of them.
  EXPECT_EQ(all.lines().size(), 4u);
}

TEST(Delivery, SendsToOneConnectionAndDropsForGoneOnes) {
  ServiceFixture f;
  auto a = f.connect();
  auto b = f.connect();
  EXPECT_EQ(b.id, a.id + 1);
  f.state->registry.send(a.id, "one");
  f.state->registry.send(999, "nobody");
  EXPECT_EQ(a.lines(), Lines{"one"});
  EXPECT_EQ(b.lines(), Lines{});

  // A line in pieces around a shared text is the pieces joined, in its place among the others.
  const auto shared = std::make_shared<const std::string>(R"("kept")");
  f.state->registry.send(a.id, OutgoingLine(R"({"data":)", shared, "}"));
  // Empty pieces add nothing, so this line is the shared text alone, its quotes included.
  f.state->registry.send(a.id, OutgoingLine("", shared, ""));
  f.state->registry.send(a.id, "two");
  EXPECT_EQ(a.lines(), (Lines{R"({"data":"kept"})", R"("kept")", "two"}));

  // A reply for a connection that closed while its request ran goes nowhere.
  f.state->remove_connection(b.id);
  // The test can still read b's outbox, so the empty result shows that the registry dropped the
  // line, not that the receiver had gone.
  f.state->registry.send(b.id, "late");
  EXPECT_EQ(b.lines(), Lines{});

  // A taker that has gone drops what is put in afterwards.
  auto [sender, receiver] = make_outbox();
  { auto gone = std::move(receiver); }
  // The receiver was moved into `gone` and destroyed at the end of that block, so this put has no
  // taker; it must return normally all the same.
  sender.put("dropped");
  EXPECT_TRUE(sender.closed());
}

TEST(Delivery, PluginsOfOneWorkspace) {
  ServiceFixture f;
  auto one = f.connect("/w/a");
#ifdef _WIN32
  // Another spelling of /w/a. Plug-ins are chosen by root key, not by text, so this one counts as
  // the second of that workspace.
  auto two = f.connect("\\w\\a\\");
#else
  auto two = f.connect("//w/./a/");
#endif
  auto other = f.connect("/w/b");
  auto& registry = f.state->registry;
  // Without paths the line leaves the `paths` key out altogether, rather than writing null.
  registry.send_plugins("/w/a", messages::plugin_event::StateChanged{std::nullopt});
  EXPECT_EQ(one.lines(), Lines{R"({"event":"stateChanged"})"});
  EXPECT_EQ(two.lines(), Lines{R"({"event":"stateChanged"})"});
  EXPECT_EQ(other.lines(), Lines{});
  EXPECT_EQ(registry.plugin_count("/w/a"), 2u);
  EXPECT_EQ(registry.plugin_ids("/w/b"), std::vector<ConnectionId>{other.id});

  // `one` plays the plug-in that asked for the shutdown: it is excepted, so it gets no farewell
  // and goes on receiving events below.
  registry.close_plugins("/w/a", one.id, "bye");
  EXPECT_FALSE(one.close.is_set());
  EXPECT_TRUE(two.close.is_set());
  EXPECT_EQ(two.lines(), Lines{"bye"});
  // The farewell stays the closing connection's last line.
  registry.send_plugins("/w/a", messages::plugin_event::StateChanged{std::nullopt});
  registry.send(two.id, "late reply");
  EXPECT_EQ(one.lines(), Lines{R"({"event":"stateChanged"})"});
  EXPECT_EQ(two.lines(), Lines{});
}

TEST(Delivery, IdleFromTheLastConnectionLeaving) {
  ServiceFixture f;
  // Set by hand, so that the first connect can be seen to clear it. Removing `a` leaves it unset
  // because `b` is still connected; only the last removal sets it again.
  f.state->idle_since = std::chrono::steady_clock::now();
  auto a = f.connect();
  auto b = f.connect();
  EXPECT_FALSE(f.state->idle_since);
  f.state->remove_connection(a.id);
  EXPECT_FALSE(f.state->idle_since);
  f.state->remove_connection(b.id);
  EXPECT_TRUE(f.state->idle_since);
}

TEST(Delivery, ShutDownReachesEveryConnection) {
  ServiceFixture f;
  auto front = f.connect(std::nullopt, {Kind::All, {}});
  auto plugin = f.connect("/w/a");
  f.state->registry.close_all("going");
  EXPECT_EQ(front.lines(), Lines{"going"});
  EXPECT_EQ(plugin.lines(), Lines{"going"});
  EXPECT_TRUE(front.close.is_set());
  EXPECT_TRUE(plugin.close.is_set());
  // Both connections are still in the table, but their close tokens are set, so these lines are
  // dropped on the way to the outbox.
  f.state->registry.broadcast(std::nullopt, messages::event::Server{"https://one", false, 12});
  f.state->registry.send_plugins("/w/a", messages::plugin_event::StateChanged{std::nullopt});
  EXPECT_EQ(front.lines(), Lines{});
  EXPECT_EQ(plugin.lines(), Lines{});
}

// A connection already told to go keeps that farewell as its last line, whichever of the service's
// shut-down and a plug-in's shutdown came first.
TEST(Delivery, AClosingConnectionIsToldToGoOnce) {
  using Registry = ConnectionRegistry;
  // Both closes are wrapped in one signature so that the cases can swap their order; this one has
  // no use for the asking id.
  const auto close_all = [](const Registry& r, ConnectionId) { r.close_all("exiting"); };
  const auto close_plugins = [](const Registry& r, ConnectionId asking) { r.close_plugins("/w/a", asking, "asked"); };
  struct Case {
    std::function<void(const Registry&, ConnectionId)> first, second;
    std::string farewell;
  };
  for (const Case& c : {Case{close_all, close_plugins, "exiting"}, Case{close_plugins, close_all, "asked"}}) {
    SCOPED_TRACE(c.farewell);
    ServiceFixture f;
    auto asking = f.connect("/w/a");
    auto other = f.connect("/w/a");
    c.first(f.state->registry, asking.id);
    c.second(f.state->registry, asking.id);
    // The expected text is that of whichever close ran first: "exiting" in the first round,
    // "asked" in the second. `asking` isn't checked, as `close_plugins` passes over it in both
    // rounds.
    EXPECT_EQ(other.lines(), Lines{c.farewell});
    EXPECT_TRUE(other.close.is_set());
  }
}

TEST(EventSources, SignInReachesPluginsOfTheOriginAndAllSubscribers) {
  ServiceFixture f;
  auto a = f.entry("a", "https://one");
  auto b = f.entry("b", "https://two");
  // The sign-in broadcast finds the plug-ins of an origin through this saved list, so it has to be
  // written before the call.
  f.write_registry({a, b});
  auto plugin_a = f.connect(a.root);
  auto plugin_b = f.connect(b.root);
  auto all = f.connect(std::nullopt, {Kind::All, {}});
  auto only = f.connect(std::nullopt, {Kind::Only, {a.root}});

  broadcast_sign_in(*f.state, "https://one", false, 12);
  EXPECT_EQ(plugin_a.lines(), Lines{R"({"event":"authChanged","signedIn":false})"});
  EXPECT_EQ(plugin_b.lines(), Lines{});
  EXPECT_EQ(all.lines(), Lines{messages::event_line(messages::event::Server{"https://one", false, 12})});
  // A server event has no root, so an Only subscriber isn't told, even though its own workspace is
  // on that server.
  EXPECT_EQ(only.lines(), Lines{});

  // Without a readable list the front ends are still told.
  std::ofstream(f.settings() / "workspaces.json") << "[";
  // The temporary stream above closes at the end of its statement, so the broken list is on disk
  // by now. Without it no origin can be matched to a root, and `plugin_a` gets nothing.
  broadcast_sign_in(*f.state, "https://one", true);
  EXPECT_EQ(plugin_a.lines(), Lines{});
  EXPECT_EQ(all.lines().size(), 1u);
}

TEST(EventSources, LockReleasesOfThisAccount) {
  ServiceFixture f;
  auto sub = f.connect(std::nullopt, {Kind::Only, {"/w/a"}});
  WarningContext context{"alice", "/w/a", f.state};
  // Releases are filtered by lock owner, ignoring letter case: "Alice" matches the account
  // "alice", while carol's release gives no notice. The paths of one release are joined into one
  // text.
  broadcast_warning(context, {{{"x.uasset", "y.uasset"}, "Alice", "Bob"}, {{"z"}, "carol", "Dan"}});
  EXPECT_EQ(
      sub.lines(),
      Lines{messages::event_line(messages::event::Notice{"warning", "Bob released your lock on x.uasset, y.uasset"})});

  std::weak_ptr<ServiceState> gone;
  // The owner matches here, so the silence comes from the expired service reference alone.
  broadcast_warning({"alice", "/w/a", gone}, {{{"x"}, "alice", "Bob"}});
  EXPECT_EQ(sub.lines(), Lines{});
}

TEST(EventSources, StateChangesAndTheServerStamp) {
  ServiceFixture f;
  auto plugin = f.connect("/w/a");
  auto front = f.connect(std::nullopt, {Kind::All, {}});
  std::optional<std::int64_t> cursor = 5;
  // Captures `cursor` by reference, so each later assignment changes what the next broadcast
  // reads. An empty value means the view can't be read just now.
  CursorProbe probe = [&] { return cursor; };
  StateChangeContext context{"/w/a", f.state, probe, std::make_shared<std::atomic<std::int64_t>>(initial_stamp(probe))};
  const auto front_line = [](std::optional<std::vector<std::string>> paths, bool server) {
    return messages::event_line(messages::event::WorkspaceChanged{"/w/a", std::move(paths), server});
  };

  // The stamp was taken as 5 when the context was made and the cursor is still 5, so the server
  // flag is false.
  broadcast_state_changed(context, std::nullopt);
  EXPECT_EQ(plugin.lines(), Lines{R"({"event":"stateChanged"})"});
  EXPECT_EQ(front.lines(), Lines{front_line(std::nullopt, false)});

  cursor = 6;
  // Cursor 6 differs from stamp 5: this call reports the server and moves the stamp to 6. The next
  // one finds 6 and 6 and reports only the paths.
  broadcast_state_changed(context, std::vector<std::string>{"a"});
  broadcast_state_changed(context, std::vector<std::string>{"b"});
  EXPECT_EQ(plugin.lines(),
            (Lines{R"({"event":"stateChanged","paths":["a"]})", R"({"event":"stateChanged","paths":["b"]})"}));
  EXPECT_EQ(front.lines(), (Lines{front_line(Lines{"a"}, true), front_line(Lines{"b"}, false)}));

  // While the view is being written: the server may have changed, and the stamp stays, so the next
  // call with the same cursor reports nothing new.
  cursor.reset();
  broadcast_state_changed(context, std::nullopt);
  cursor = 6;
  broadcast_state_changed(context, std::nullopt);
  EXPECT_EQ(front.lines(), (Lines{front_line(std::nullopt, true), front_line(std::nullopt, false)}));
  EXPECT_EQ(context.last_stamp->load(), 6);

  // A view being written when the workspace opened: the first change reports the server.
  cursor.reset();
  // The lowest 64-bit value differs from an ordinary cursor such as 0 or 6, so the first one read
  // counts as a change.
  EXPECT_EQ(initial_stamp(probe), std::numeric_limits<std::int64_t>::min());
}

TEST(EventSources, FeedEndedWithALostSignIn) {
  ServiceFixture f;
  auto all = f.connect(std::nullopt, {Kind::All, {}});
  FeedEndContext context{"https://one", f.state};
  // Of the statuses 0, 1 and 2, only 2 is announced to the front ends.
  feed_ended(context, 0);
  feed_ended(context, 1);
  EXPECT_EQ(all.lines(), Lines{});
  feed_ended(context, 2);
  EXPECT_EQ(all.lines(), Lines{messages::event_line(messages::event::Server{"https://one", false, std::nullopt})});
}

}  // namespace
}  // namespace norvane::daemon::server
