/*
 * Pins the exact JSON of what is exchanged with a front end: reply lines, the envelope of a
 * command, pushed events, the handshake and the answers to single commands. Where a type has both
 * a text form and a value form, the two are checked side by side, because the text keeps a fixed
 * key order while the value sorts its keys. Reading is covered by tables that give either the
 * expected result or the exact error text. Each test builds its own data, so none depends on
 * another.
 */
#include "daemon/messages/reply.h"

#include <gtest/gtest.h>

#include "daemon/messages/testutil.h"

#include "daemon/messages/answers.h"
#include "daemon/messages/handshake.h"

namespace norvane::daemon::messages {
namespace {

using testing::parsed;

TEST(Reply, LinesHaveTheirKeysInByteOrder) {
  EXPECT_EQ(Reply::ok_line(1, nullptr), R"({"data":null,"id":1,"ok":true})");
  // The input has z before a, and y before b inside it. Both levels come out sorted, so the order
  // a caller built its data in is lost.
  EXPECT_EQ(Reply::ok_line(-7, parsed(R"({"z":1,"a":{"y":2,"b":3}})")),
            R"({"data":{"a":{"b":3,"y":2},"z":1},"id":-7,"ok":true})");
  // The extra keys are sorted in among the line's own: code lands first and retryAfter last, with
  // no nested object around them.
  EXPECT_EQ(Reply::error_line(7, "slow down", parsed(R"({"retryAfter":30,"code":"throttled"})")),
            R"({"code":"throttled","error":"slow down","id":7,"ok":false,"retryAfter":30})");
  // A merged key replaces the line's own; extra keys that are not an object add nothing.
  EXPECT_EQ(Reply::error_line(7, "x", parsed(R"({"error":"y","id":0})")), R"({"error":"y","id":0,"ok":false})");
  EXPECT_EQ(Reply::error_line(7, "x", nullptr), R"({"error":"x","id":7,"ok":false})");
  EXPECT_EQ(Reply::error_line(7, "x", json::Value::Array{1}), R"({"error":"x","id":7,"ok":false})");
}

TEST(Envelope, TextAndValueForms) {
  // Data here is an empty object, which is written as {} and so differs from the null of a
  // failure.
  const Envelope empty{0, true, json::Value::Object{}, std::nullopt};
  EXPECT_EQ(empty.serialize(), R"({"code":0,"ok":true,"data":{},"error":null})");
  EXPECT_EQ(json::to_json(empty.to_value()), R"({"code":0,"data":{},"error":null,"ok":true})");

  // The quotes inside the message must come out escaped in both forms, or the line would stop
  // being valid JSON.
  const Envelope failed = Envelope::failure(1, "no \"such\" thing");
  EXPECT_EQ(failed.serialize(), R"({"code":1,"ok":false,"data":null,"error":"no \"such\" thing"})");
  EXPECT_EQ(json::to_json(failed.to_value()), R"({"code":1,"data":null,"error":"no \"such\" thing","ok":false})");
  EXPECT_EQ(Envelope::failure(-2, "x").serialize(), R"({"code":-2,"ok":false,"data":null,"error":"x"})");
}

TEST(Envelope, FromValue) {
  struct Case {
    std::string_view value;
    // Decides which way the row goes: with an envelope the read must succeed and equal it, without
    // one it must fail with the text in `error`.
    std::optional<Envelope> read;
    std::string_view error = {};
  };
  // Unknown keys are ignored and the order of keys is free. Error may be missing from an object,
  // but the array form has no such leeway: [2,false,null] fails for its length although only the
  // error is absent. The code rows sit on the limits: -2147483648 still fits, 2147483648 is one
  // too many.
  const Case cases[] = {
      {R"({"ok":true,"code":0,"data":[1],"text":"ignored"})", Envelope{0, true, json::Value::Array{1}, std::nullopt}},
      {R"({"ok":false,"code":3,"data":null,"error":null})", Envelope{3, false, nullptr, std::nullopt}},
      {R"({"ok":false,"code":-2147483648,"data":null,"error":"e"})", Envelope{INT32_MIN, false, nullptr, "e"}},
      {R"([2,false,null,"e"])", Envelope{2, false, nullptr, "e"}},
      {R"({"ok":true,"code":0})", std::nullopt, "missing field `data`"},
      {R"({"data":null,"code":0})", std::nullopt, "missing field `ok`"},
      {R"({"data":null,"ok":true})", std::nullopt, "missing field `code`"},
      {R"({"code":2147483648,"ok":true,"data":null})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"code":"0","ok":true,"data":null})", std::nullopt, "invalid type: string \"0\", expected i32"},
      {R"({"code":0,"ok":1,"data":null})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"({"code":0,"ok":true,"data":null,"error":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"([2,false,null])", std::nullopt, "invalid length 3, expected struct Envelope with 4 elements"},
      {R"("text")", std::nullopt, "invalid type: string \"text\", expected struct Envelope"},
  };
  for (const Case& c : cases) {
    auto read = Envelope::from_value(parsed(c.value));
    if (c.read) {
      // The message after the check is built only when the check fails, so asking for the error
      // here doesn't touch a successful read.
      ASSERT_TRUE(read) << c.value << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.value;
    } else {
      // Leaves the test before `error()` is called on a result that has none.
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error().text(), c.error) << c.value;
    }
  }
}

TEST(Event, EveryVariantInItsKeyOrderWithItsOmissions) {
  using namespace event;
  // Both entries are filled by position: host, user, signedIn, remembered here, and root, project,
  // projectId, host, user, missing below. The welcome row expects the keys in these same orders,
  // not sorted.
  const ServerEntry server{"https://h", "ann", true, false};
  const WorkspaceView workspace{"/w", "P", "p1", "https://h", "ann", true};
  struct Case {
    Event event;
    std::string_view line;
  };
  // Several rows come in pairs to show what absence looks like. Unknown paths give null but an
  // empty list gives []; server and backup vanish when false, whereas done and signedIn are
  // written either way; retryAfter, error, build and to vanish when unset. The first transfer uses
  // the largest 64-bit id, 18446744073709551615, which survives because it is written in quotes.
  const Case cases[] = {
      {WorkspaceChanged{"/w", std::nullopt, false}, R"({"event":"workspaceChanged","workspace":"/w","paths":null})"},
      {WorkspaceChanged{"/w", std::vector<std::string>{"a", "b"}, true},
       R"({"event":"workspaceChanged","workspace":"/w","paths":["a","b"],"server":true})"},
      {WorkspaceChanged{"/w", std::vector<std::string>{}, false},
       R"({"event":"workspaceChanged","workspace":"/w","paths":[]})"},
      {Transfer{18446744073709551615u, "download", "a/b", 5, 10, false, std::nullopt, false, std::nullopt,
                std::nullopt},
       R"({"event":"transfer","id":"18446744073709551615","kind":"download","path":"a/b","bytes":5,"total":10,)"
       R"("done":false})"},
      {Transfer{2, "upload", "backup.zip", 3, 9, true, "disk full", true, std::nullopt, std::nullopt},
       R"({"event":"transfer","id":"2","kind":"upload","path":"backup.zip","bytes":3,"total":9,"done":true,)"
       R"("error":"disk full","backup":true})"},
      {Transfer{3, "download", "b", 0, 0, true, std::nullopt, false, "b-7", "/out"},
       R"({"event":"transfer","id":"3","kind":"download","path":"b","bytes":0,"total":0,"done":true,)"
       R"("build":"b-7","to":"/out"})"},
      {Server{"https://h", false, std::nullopt}, R"({"event":"server","host":"https://h","signedIn":false})"},
      {Server{"https://h", true, 30}, R"({"event":"server","host":"https://h","signedIn":true,"retryAfter":30})"},
      {Notice{"warning", "careful\n"}, R"({"event":"notice","level":"warning","message":"careful\n"})"},
      {GoingAway{"the daemon is exiting"}, R"({"event":"goingAway","reason":"the daemon is exiting"})"},
      {event::Welcome{{server}, {workspace}},
       R"({"event":"welcome","servers":[{"host":"https://h","user":"ann","signedIn":true,"remembered":false}],)"
       R"("workspaces":[{"root":"/w","project":"P","projectId":"p1","host":"https://h","user":"ann",)"
       R"("missing":true}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_line(c.event), c.line);

  // The buffer already holds text, and it must still be there in front of the event. A caller can
  // therefore collect several events in one string, but has to clear it to start afresh.
  std::string buffer = "earlier ";
  serialize_event(GoingAway{"x"}, buffer);
  EXPECT_EQ(buffer, R"(earlier {"event":"goingAway","reason":"x"})");
}

TEST(Handshake, WelcomeRefusalAndHello) {
  // Only the version is set, so ok, protocol 2 and the two empty lists in the expected text come
  // from the defaults.
  Welcome empty;
  empty.daemonVersion = "0.5.1";
  EXPECT_EQ(empty.serialize(), R"({"ok":true,"protocol":2,"daemonVersion":"0.5.1","servers":[],"workspaces":[]})");
  EXPECT_EQ(json::to_json(empty.to_value()),
            R"({"daemonVersion":"0.5.1","ok":true,"protocol":2,"servers":[],"workspaces":[]})");

  // The entries inside the lists follow the same rule as the outer object: fixed order in the text
  // form, sorted in the value form, where remembered moves ahead of signedIn.
  Welcome full = empty;
  full.servers = {{"https://h", "ann", false, true}};
  full.workspaces = {{"/w", "P", "p1", "https://h", "ann", false}};
  EXPECT_EQ(full.serialize(),
            R"({"ok":true,"protocol":2,"daemonVersion":"0.5.1","servers":[{"host":"https://h","user":"ann",)"
            R"("signedIn":false,"remembered":true}],"workspaces":[{"root":"/w","project":"P","projectId":"p1",)"
            R"("host":"https://h","user":"ann","missing":false}]})");
  EXPECT_EQ(json::to_json(full.to_value()),
            R"({"daemonVersion":"0.5.1","ok":true,"protocol":2,"servers":[{"host":"https://h","remembered":true,)"
            R"("signedIn":false,"user":"ann"}],"workspaces":[{"host":"https://h","missing":false,"project":"P",)"
            R"("projectId":"p1","root":"/w","user":"ann"}]})");

  // The protocol number in a refusal follows the kind of caller: 2 for a front end, 1 for a
  // plugin. The two rejected tokens also get different advice, since a plugin renews its token by
  // the bootstrap command and a front end by a restart.
  EXPECT_EQ(Refusal::client_token_rejected("0.5.1").serialize(),
            R"({"ok":false,"protocol":2,"daemonVersion":"0.5.1","error":"the daemon's token was rejected; restart )"
            R"(Norvane to read the current one."})");
  EXPECT_EQ(Refusal::for_client("0.5.1", kUnreadableHello).serialize(),
            R"({"ok":false,"protocol":2,"daemonVersion":"0.5.1","error":"this client's hello couldn't be read; )"
            R"(update Norvane."})");
  EXPECT_EQ(Refusal::plugin_token_rejected("0.5.1").serialize(),
            R"({"ok":false,"protocol":1,"daemonVersion":"0.5.1","error":"handshake token rejected; re-run the )"
            R"(bootstrap command to read the current token."})");
  // The same builder takes any of the prepared texts, so a plugin and a front end can get the same
  // sentence under different protocol numbers.
  EXPECT_EQ(Refusal::for_plugin("0.5.1", kUnknownProtocol).serialize(),
            R"({"ok":false,"protocol":1,"daemonVersion":"0.5.1","error":"this client speaks a protocol this )"
            R"(daemon doesn't; update Norvane."})");

  // Positional again: protocol, version, kind, token. The value form sorts them, which puts
  // clientKind first.
  const Hello hello{2, "0.5.1", "cli", "t"};
  EXPECT_EQ(json::to_json(hello.to_value()),
            R"({"clientKind":"cli","clientVersion":"0.5.1","protocol":2,"token":"t"})");
}

// Reading checks shape and range, not meaning. Protocol 4294967295 and empty strings are read
// without complaint, so whoever receives the hello still has to judge its protocol and token.
TEST(Handshake, HelloReading) {
  struct Case {
    std::string_view value;
    std::string_view error;  // empty: read
  };
  // When several fields are missing, the error names the first in field order: {"token":"t"} lacks
  // three and reports `protocol`. For the number itself, 2.0 is the wrong type even though it is
  // whole, while -2 and 4294967296 are integers outside the unsigned 32-bit range and count as
  // invalid values.
  const Case cases[] = {
      {R"({"protocol":2,"clientVersion":"0.5.1","clientKind":"cli","token":"t","extra":[]})", ""},
      {R"({"protocol":4294967295,"clientVersion":"","clientKind":"","token":""})", ""},
      {R"([2,"0.5.1","cli","t"])", ""},
      {R"({"protocol":2,"clientVersion":"0.5.1","clientKind":"cli"})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `protocol`"},
      {R"({"protocol":2,"token":"t","clientKind":"cli"})", "missing field `clientVersion`"},
      {R"({"protocol":2,"clientVersion":"0.5.1","token":"t"})", "missing field `clientKind`"},
      {R"({"protocol":2.0,"clientVersion":"0.5.1","clientKind":"cli","token":"t"})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"protocol":-2,"clientVersion":"0.5.1","clientKind":"cli","token":"t"})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"protocol":4294967296,"clientVersion":"0.5.1","clientKind":"cli","token":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol":2,"clientVersion":"0.5.1","clientKind":null,"token":"t"})",
       "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = Hello::from_value(parsed(c.value));
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.value;
    // Read from the line itself, the same verdict (its errors carry their position in the line).
    auto from_line = Hello::from_line(c.value);
    // The position is left out of the comparison, so one column of expected texts covers both
    // readers.
    EXPECT_EQ(from_line ? "" : from_line.error().message, c.error) << c.value;
  }
}

// A parsed value keeps one copy of a repeated key; the line still shows both, and the hello is unreadable.
TEST(Handshake, HelloWithARepeatedKeyIsUnreadable) {
  // The copies differ in the first and last rows and agree in the second, which shows that even a
  // harmless repeat is refused. In the last row another key stands between them, so comparing
  // neighbours would not be enough to find it.
  for (std::string_view line : {
           R"({"protocol":2,"clientVersion":"0.5.1","clientKind":"cli","token":"a","token":"b"})",
           R"({"protocol":2,"protocol":2,"clientVersion":"0.5.1","clientKind":"cli","token":"t"})",
           R"({"protocol":2,"clientVersion":"0.4.0","clientKind":"cli","clientVersion":"0.5.1","token":"t"})",
       }) {
    auto read = Hello::from_line(line);
    ASSERT_FALSE(read) << line;
    // Checks the start only; the name of the key that follows changes with the row.
    EXPECT_TRUE(read.error().text().starts_with("duplicate field `")) << read.error().text();
  }
}

TEST(Answers, ValuesInByteOrder) {
  EXPECT_EQ(json::to_json(PathsAnswer{{"a", "b"}}.to_value()), R"({"paths":["a","b"]})");
  // With nothing in it, outdated is left out, while missing and conflicts are still written as [].
  // A reader has to treat an absent outdated as empty.
  ConflictsAnswer checkout{{"a"}, {}, {}, {}};
  EXPECT_EQ(json::to_json(checkout.to_value()), R"({"conflicts":[],"missing":[],"paths":["a"]})");
  checkout.outdated = {"o"};
  // A conflict is given as path, username, deviceName and written sorted, so deviceName comes
  // first.
  checkout.conflicts = {{"c", "bob", "desk"}};
  EXPECT_EQ(json::to_json(checkout.to_value()),
            R"({"conflicts":[{"deviceName":"desk","path":"c","username":"bob"}],"missing":[],"outdated":["o"],)"
            R"("paths":["a"]})");

  // The role is written by its name, and an empty status line is kept as "" instead of being
  // dropped.
  const protocol::AccountView admin{"ann", "Ann", "", "UTC", protocol::Role::admin, true};
  EXPECT_EQ(json::to_json(account_value(admin)),
            R"({"displayName":"Ann","handle":"ann","hasAvatar":true,"role":"admin","statusLine":"","timezone":"UTC"})");
  const protocol::DeviceView device{"d1", "desk", "ann", "yesterday", 3, false};
  EXPECT_EQ(json::to_json(device_value(device)),
            R"({"current":false,"id":"d1","lastSeenAt":"yesterday","locksHeld":3,"name":"desk","owner":"ann"})");

  // Two lists and a plain count: files already up to date are only numbered, not named.
  EXPECT_EQ(json::to_json(PullResult{{}, {}, 4}.to_value()), R"({"pulled":[],"skippedCheckedOut":[],"upToDate":4})");
  EXPECT_EQ(json::to_json(DeleteResult{{"f"}, {}}.to_value()), R"({"files":["f"],"folders":[]})");
  // The size 5000000000 needs more than 32 bits, and the time of -5 needs a signed field, so
  // neither may be narrowed or made unsigned.
  EXPECT_EQ(json::to_json(FolderListing{{{"a", 5000000000u, -5}}, {}}.to_value()),
            R"({"files":[{"modifiedMs":-5,"path":"a","size":5000000000}],"folders":[]})");
  EXPECT_EQ(json::to_json(FolderListing{}.to_value()), R"({"files":[],"folders":[]})");
  // Only the fourth list is filled, and its pair is the path followed by the error. The three
  // empty lists are still written.
  EXPECT_EQ(json::to_json(ImportResult{{}, {}, {}, {{"x", "denied"}}}.to_value()),
            R"({"collisions":[],"copied":[],"errors":[{"error":"denied","path":"x"}],"skipped":[]})");
}

}  // namespace
}  // namespace norvane::daemon::messages
