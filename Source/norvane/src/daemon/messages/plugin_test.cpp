/*
 * Pins the plugin messages down to their exact JSON text: the hello a plugin sends, the welcome,
 * requests and their replies, file statuses, answers and pushed events. Tests with several inputs
 * walk a table, and each row pairs an input with the text or value it must give, so a new case is
 * a new row. Readers are checked on both outcomes, and a failed read is compared by its error
 * text, which makes the wording part of what is tested. The tests share no state and can run in
 * any order.
 */
#include "daemon/messages/plugin.h"

#include <gtest/gtest.h>

#include "daemon/messages/testutil.h"

namespace norvane::daemon::messages {
namespace {

using testing::parsed;

// The verdict depends on both the kind and the release. Release 1 is turned down for "unreal" and
// "unity" but accepted for "Unreal", so the kind is matched by exact case, and it is accepted when
// no kind is given. A missing or null release is turned down even without a kind.
TEST(PluginHello, ReadingAndReleaseMinimum) {
  struct Case {
    std::string_view value;
    std::string_view error;  // empty: read
    // Not looked at in rows that expect an error, so those leave it false.
    bool accepted = false;   // by the release minimum
  };
  // A hello may also be an array, in the order protocol, clientVersion, clientKind, token,
  // pluginRelease. Four elements are enough because the release may be absent, while three fail
  // with "invalid length 3". Null is fine for clientVersion and pluginRelease but not for
  // clientKind, which may only be left out.
  const Case cases[] = {
      {R"({"protocol":1,"clientKind":"unreal","token":"t","pluginRelease":1})", "", false},
      {R"({"protocol":1,"clientKind":"unreal","token":"t","pluginRelease":2})", "", true},
      {R"({"protocol":1,"clientKind":"unity","token":"t","pluginRelease":1})", "", false},
      {R"({"protocol":1,"clientKind":"Unreal","token":"t","pluginRelease":1})", "", true},
      {R"({"protocol":1,"token":"t","pluginRelease":1})", "", true},
      {R"({"protocol":1,"token":"t"})", "", false},
      {R"({"protocol":1,"token":"t","pluginRelease":null,"clientVersion":null})", "", false},
      {R"({"protocol":1,"clientKind":"unreal"})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `protocol`"},
      {R"({"protocol":1,"token":"t","clientKind":null})", "invalid type: null, expected a string"},
      {R"({"protocol":1,"token":"t","pluginRelease":"2"})", "invalid type: string \"2\", expected u32"},
      {R"([1,null,"unreal","t",2])", "", true},
      {R"([1,null,"x","t"])", "", false},
      {R"([1,null,"x"])", "invalid length 3, expected struct PluginHello with 5 elements"},
  };
  for (const Case& c : cases) {
    auto read = PluginHello::from_value(parsed(c.value));
    // Success is turned into an empty text, so one comparison catches both a read that should have
    // failed and a failure that should have been a read.
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.value;
    // Only a hello that was read can be asked for its verdict; dereferencing a failed result is
    // undefined.
    if (read) {
      EXPECT_EQ(read->release_accepted(), c.accepted) << c.value;
    }
    auto from_line = PluginHello::from_line(c.value);  // the same verdict, with a position in the line
    // Compares the bare message, without the position, so the same expected text serves both ways
    // of reading.
    EXPECT_EQ(from_line ? "" : from_line.error().message, c.error) << c.value;
  }
}

// A repeated key, one the record knows, makes the hello unreadable: no copy of it wins.
TEST(PluginHello, ARepeatedKeyIsUnreadable) {
  // In the second row the copies disagree on the verdict: release 1 is too old for "unreal" and
  // release 2 is enough. Picking either copy would silently decide whether the plugin is accepted.
  for (std::string_view line : {
           R"({"protocol":1,"clientKind":"unreal","token":"a","token":"b","pluginRelease":2})",
           R"({"protocol":1,"clientKind":"unreal","token":"t","pluginRelease":1,"pluginRelease":2})",
           R"({"protocol":1,"clientKind":"unity","clientKind":"vim","token":"t","pluginRelease":1})",
       }) {
    auto read = PluginHello::from_line(line);
    // Must stop the test here, since the next line reads the error, which exists only when the
    // read failed.
    ASSERT_FALSE(read) << line;
    // Only the start is compared, because the rest names the repeated key and differs from row to
    // row.
    EXPECT_TRUE(read.error().text().starts_with("duplicate field `")) << read.error().text();
  }
}

TEST(PluginWelcome, KeysInOrderAndLeftOutWhenUnset) {
  EXPECT_EQ(PluginWelcome::make("0.5.1", "/w").serialize(),
            R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w"})");
  // An empty project counts as set and is written as "", unlike the case above where no project
  // was set and the key is missing.
  EXPECT_EQ(PluginWelcome::make("0.5.1", "/w").set_project("").serialize(),
            R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w","project":""})");
  // The setters run as user, host, project, host, yet the keys come out as project, host, user.
  // The order of calls has no influence, and the second host "h2" replaces "h".
  EXPECT_EQ(
      PluginWelcome::make("0.5.1", "/w").set_user("u").set_host("h").set_project("p").set_host("h2").serialize(),
      R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w","project":"p","host":"h2","user":"u"})");
}

// Keys that an op doesn't use are skipped without a look at their type: ping carries "paths":5 and
// states carries "wait":"x", and both read. The op may also come before the id, and a space after
// the closing brace is allowed.
TEST(PluginRequest, ReadsEachOp) {
  struct Case {
    std::string_view line;
    PluginRequest request;
  };
  // For refresh, a missing or null wait means false.
  const Case cases[] = {
      {R"({"id":3,"op":"ping","paths":5})", {3, plugin_op::Ping{}}},
      {R"({"op":"status","id":-1})", {-1, plugin_op::Status{}}},
      {R"({"id":1,"op":"states","paths":["a","b"],"wait":"x"})", {1, plugin_op::States{{"a", "b"}}}},
      {R"({"id":5,"op":"refresh"})", {5, plugin_op::Refresh{false}}},
      {R"({"id":5,"op":"refresh","wait":null})", {5, plugin_op::Refresh{false}}},
      {R"({"id":5,"op":"refresh","wait":true})", {5, plugin_op::Refresh{true}}},
      {R"({"id":4,"op":"shutdown"} )", {4, plugin_op::Shutdown{}}},
  };
  for (const Case& c : cases) {
    auto read = PluginRequest::deserialize(c.line);
    // The error of a failed read is itself a reply, so its text sits in that reply's own error
    // field.
    ASSERT_TRUE(read) << c.line << ": " << read.error().error;
    EXPECT_EQ(*read, c.request) << c.line;
  }
}

// The reply keeps the request's id whenever that could be read, so the plugin can match the
// failure to its request. It falls back to 0 when the line is not JSON or the id is no integer, as
// with 1.5.
TEST(PluginRequest, FailuresBecomeTheReplyToSend) {
  struct Case {
    std::string_view line;
    std::string_view reply;
  };
  // Trouble with the op or its fields is placed at the closing brace, not at the bad value: in the
  // refresh row the 1 stands at column 31 but column 32 is reported. A bad id is placed at its own
  // last character, column 9 for 1.5.
  const Case cases[] = {
      {R"({"id":6,"op":"states"})",
       R"({"id":6,"ok":false,"error":"unsupported request: missing field `paths` at line 1 column 22"})"},
      {"not json", R"({"id":0,"ok":false,"error":"unsupported request: expected ident at line 1 column 2"})"},
      {R"({"id":1.5,"op":"ping"})",
       R"({"id":0,"ok":false,"error":"unsupported request: invalid type: floating point `1.5`, expected i64 at )"
       R"(line 1 column 9"})"},
      {R"({"id":-2,"op":"pong"})",
       R"({"id":-2,"ok":false,"error":"unsupported request: unknown variant `pong`, expected one of `ping`, )"
       R"(`status`, `states`, `refresh`, `shutdown` at line 1 column 21"})"},
      {R"({"id":2})", R"({"id":2,"ok":false,"error":"unsupported request: missing field `op` at line 1 column 8"})"},
      {R"({"id":2,"op":"refresh","wait":1})",
       R"({"id":2,"ok":false,"error":"unsupported request: invalid type: integer `1`, expected a boolean at line 1 )"
       R"(column 32"})"},
      {R"({"id":2,"op":"states","paths":[1]})",
       R"({"id":2,"ok":false,"error":"unsupported request: invalid type: integer `1`, expected a string at line 1 )"
       R"(column 34"})"},
  };
  for (const Case& c : cases) {
    auto read = PluginRequest::deserialize(c.line);
    ASSERT_FALSE(read) << c.line;
    // The error is sent as it stands, so the complete line is compared, id and key order included.
    EXPECT_EQ(read.error().serialize(), c.reply);
  }
}

TEST(PluginReply, BothForms) {
  EXPECT_EQ(PluginReply::success(3, parsed(R"({"pong":true})")).serialize(),
            R"({"id":3,"ok":true,"data":{"pong":true}})");
  // No data at all leaves the key out, while a null value, as in the next check, is written as
  // "data":null. A caller has to choose between the two.
  EXPECT_EQ(PluginReply::success(4, std::nullopt).serialize(), R"({"id":4,"ok":true})");
  EXPECT_EQ(PluginReply::success(-4, nullptr).serialize(), R"({"id":-4,"ok":true,"data":null})");
  EXPECT_EQ(PluginReply::failure(9, std::string(kWorkspaceUnavailable)).serialize(),
            R"({"id":9,"ok":false,"error":"the workspace can't be opened"})");
}

// The status key has no fixed place: it is sorted in among the details, after headRevision but
// before withChanges or to.
TEST(FileStatus, EveryStatusWithItsDetailKeysInByteOrder) {
  using namespace file_status;
  struct Case {
    FileStatus status;
    std::string_view value;
  };
  // The revision 4294967296 is one more than 32 bits can hold, so a narrower field would show up
  // as 0. In movedHere an absent blockedBy is written as null and not left out.
  const Case cases[] = {
      {UpToDate{}, R"({"status":"upToDate"})"},
      {Unknown{}, R"({"status":"unknown"})"},
      {Modified{}, R"({"status":"modified"})"},
      {Outdated{4294967296u, false}, R"({"headRevision":4294967296,"status":"outdated","withChanges":false})"},
      {CheckedOutByMe{true}, R"({"modified":true,"status":"checkedOutByMe"})"},
      {LockedByOther{"bob"}, R"({"holder":"bob","status":"lockedByOther"})"},
      {LockedByMeElsewhere{"laptop"}, R"({"deviceName":"laptop","status":"lockedByMeElsewhere"})"},
      {MarkedForAdd{}, R"({"status":"markedForAdd"})"},
      {MarkedForDelete{}, R"({"status":"markedForDelete"})"},
      {NotAdded{}, R"({"status":"notAdded"})"},
      {NamingIssue{"bad name"}, R"({"reason":"bad name","status":"namingIssue"})"},
      {MovedHere{"old", true, std::nullopt}, R"({"blockedBy":null,"detected":true,"from":"old","status":"movedHere"})"},
      {MovedHere{"old", false, "x"}, R"({"blockedBy":"x","detected":false,"from":"old","status":"movedHere"})"},
      {MovedAway{"new"}, R"({"status":"movedAway","to":"new"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_json(file_status_value(c.status)), c.value);
}

TEST(PluginAnswers, StatusAndStatesInByteOrder) {
  // The initializer is positional, so a field added or moved in the struct shifts the meaning of
  // these values. Absent optionals come out as null here, so every key is present even in an empty
  // answer.
  const StatusAnswer empty{0, "/cfg", "0.5.1", {}, std::nullopt, 0, 0, false, std::nullopt, false, "/w"};
  EXPECT_EQ(json::to_json(empty.serialize()),
            R"({"clients":0,"configDir":"/cfg","daemonVersion":"0.5.1","inconsistent":[],"lastError":null,)"
            R"("leasesAgeSeconds":0,"pendingSubmitCount":0,"populated":false,"project":null,"signedIn":false,)"
            R"("workspace":"/w"})");
  // The three counts differ (2, 7 and 3), so two of them swapped would be noticed, which the zeros
  // above can't show.
  const StatusAnswer full{2, "/cfg", "0.5.1", {"a"}, "boom", 7, 3, true, "P", true, "/w"};
  EXPECT_EQ(json::to_json(full.serialize()),
            R"({"clients":2,"configDir":"/cfg","daemonVersion":"0.5.1","inconsistent":["a"],"lastError":"boom",)"
            R"("leasesAgeSeconds":7,"pendingSubmitCount":3,"populated":true,"project":"P","signedIn":true,)"
            R"("workspace":"/w"})");

  EXPECT_EQ(json::to_json(StatesAnswer{}.serialize()),
            R"({"lastError":null,"leasesAgeSeconds":0,"signedIn":false,"states":{}})");
  StatesAnswer states{"e", 1, true, {}};
  // Inserted as z then a, but written as a then z: the paths are sorted just like the keys.
  states.states.emplace("z", file_status::Modified{});
  states.states.emplace("a", file_status::MovedAway{"b"});
  EXPECT_EQ(json::to_json(states.serialize()),
            R"({"lastError":"e","leasesAgeSeconds":1,"signedIn":true,"states":{"a":{"status":"movedAway","to":"b"},)"
            R"("z":{"status":"modified"}}})");
}

TEST(PluginEvent, EveryVariant) {
  // Without a list the paths key is left out, while an empty list is written as []. The two are
  // different messages and must stay distinguishable.
  EXPECT_EQ(serialize_plugin_event(plugin_event::StateChanged{}), R"({"event":"stateChanged"})");
  EXPECT_EQ(serialize_plugin_event(plugin_event::StateChanged{std::vector<std::string>{}}),
            R"({"event":"stateChanged","paths":[]})");
  EXPECT_EQ(serialize_plugin_event(plugin_event::StateChanged{std::vector<std::string>{"a"}}),
            R"({"event":"stateChanged","paths":["a"]})");
  EXPECT_EQ(serialize_plugin_event(plugin_event::AuthChanged{false}), R"({"event":"authChanged","signedIn":false})");
  EXPECT_EQ(serialize_plugin_event(plugin_event::GoingAway{"a client of this workspace asked it to shut down"}),
            R"({"event":"goingAway","reason":"a client of this workspace asked it to shut down"})");
}

}  // namespace
}  // namespace norvane::daemon::messages
