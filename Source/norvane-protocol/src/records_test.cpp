/*
 * Checks the record readers and writers through tables that pair a JSON body with the text
 * expected for it. Record cases read a body and write the record back, so one string shows the
 * defaults filled in, the members dropped and the output order, or else the exact error with its
 * position. The feed has a printer of its own, and device lists are read from already parsed
 * values, whose errors carry no position. Request bodies are compared with fixed text, and a
 * seeded loop checks that written records read back equal.
 */
#include "records.h"

#include <gtest/gtest.h>

#include <random>

namespace norvane::protocol {
namespace {

// A case reads `body` and expects either the record written back (compact, declared key order) or
// "error: " and the reader's text.
struct Case {
  // A plain function pointer, so that outcome for any record type and the separate feed function
  // fit into the same table.
  std::string (*read)(std::string_view);
  // Owning strings, since several rows build their texts by concatenation.
  std::string body;
  std::string expected;
};

// T needs both a from_json and a field list. Reading and writing are tested in one go:
// {"manifests":{}} coming back with "direct":false shows the default, and an "extra" that is gone
// shows that unknown members are skipped.
template <class T>
std::string outcome(std::string_view body) {
  auto r = T::from_json(body);
  if (!r) return "error: " + r.error().text();
  return json::to_json(*r);
}

void run(const std::vector<Case>& cases) {
  // EXPECT_EQ lets the remaining rows run after a mismatch. The body is printed because all rows
  // fail on this same source line, which alone would not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

// The address of one instantiation, so that a row needs only a short name for the record it reads.
const auto contents = outcome<ContentsResponse>;
const auto manifests = outcome<ManifestsResponse>;

// The columns show how far the reader had come. In {"contents":null} twelve characters precede the
// null, which ends at 16, and that is the column reported. A list where a map is expected is
// reported before its bracket is consumed, so {"manifests":[]} gives 13, the colon.
TEST(ContentRecords, Table) {
  // Map keys and record fields treat repetition differently. A content id that comes twice keeps
  // the later manifest, because ids are data, while a second size inside one manifest is an error,
  // because size is a field. By position, ["x",1] is a complete ContentRef and ["x"] fails on its
  // length, whereas [{}] passes because direct has a default.
  run({
      {contents, R"({"contents":[]})", R"({"contents":[]})"},
      {contents, "{}", "error: missing field `contents` at line 1 column 2"},
      {contents, R"({"contents":null})", "error: invalid type: null, expected a sequence at line 1 column 16"},
      {contents, R"({"contents":[{"id":"x","size":1,"extra":{"a":1}}]})", R"({"contents":[{"id":"x","size":1}]})"},
      {contents, R"({"contents":[["x",1]]})", R"({"contents":[{"id":"x","size":1}]})"},
      {contents, R"({"contents":[["x"]]})",
       "error: invalid length 1, expected struct ContentRef with 2 elements at line 1 column 18"},
      {manifests, R"({"manifests":{}})", R"({"manifests":{},"direct":false})"},
      {manifests, R"({"manifests":{},"direct":true})", R"({"manifests":{},"direct":true})"},
      {manifests, R"({"manifests":{},"direct":null})",
       "error: invalid type: null, expected a boolean at line 1 column 29"},
      {manifests, R"({"manifests":[]})", "error: invalid type: sequence, expected a map at line 1 column 13"},
      {manifests, R"({"direct":true})", "error: missing field `manifests` at line 1 column 15"},
      {manifests, "[{}]", R"({"manifests":{},"direct":false})"},
      {manifests, "[{},true]", R"({"manifests":{},"direct":true})"},
      {manifests, "[{},true,1]", "error: trailing characters at line 1 column 10"},
      {manifests, R"({"manifests":{"k":[5,[["h",5]]]}})",
       R"({"manifests":{"k":{"size":5,"chunks":[{"hash":"h","size":5}]}},"direct":false})"},
      {manifests, R"({"manifests":{"k":{"chunks":[],"size":0}}})",
       R"({"manifests":{"k":{"size":0,"chunks":[]}},"direct":false})"},
      {manifests, R"({"manifests":{"k":{}}})", "error: missing field `size` at line 1 column 20"},
      {manifests, R"({"manifests":{"k":{"size":1,"chunks":[]},"k":{"size":2,"chunks":[]}}})",
       R"({"manifests":{"k":{"size":2,"chunks":[]}},"direct":false})"},
      {manifests, R"({"manifests":{"k":{"size":1,"size":2,"chunks":[]}}})",
       "error: duplicate field `size` at line 1 column 34"},
      // Hashes and sizes are the caller's to judge.
      {manifests, R"({"manifests":{"K":{"size":9,"chunks":[{"hash":"ABC","size":0}]}}})",
       R"({"manifests":{"K":{"size":9,"chunks":[{"hash":"ABC","size":0}]}},"direct":false})"},
  });
}

const auto urls = outcome<UrlsResponse>;
const auto uploads = outcome<UploadsResponse>;
const auto missing = outcome<MissingResponse>;
const auto confirmed = outcome<ConfirmedResponse>;

// The headers row gives its names as b, a, ab and expects a, ab, b, which is the bytewise order of
// the map. A repeated name keeps the later value, and values have to be text: both 1 and null are
// refused.
TEST(ChunkTransferRecords, Table) {
  // The confirmed rows send missing first and expect it last, since output follows the field list
  // and not the input. With only missing present, the error names stored, the first absent field
  // in that list. The value -1 is an "invalid value", a number outside the range, while 1.0 is an
  // "invalid type", even though it is whole.
  run({
      {urls, R"({"urls":[]})", R"({"urls":[]})"},
      {urls, "{}", "error: missing field `urls` at line 1 column 2"},
      {urls, R"({"urls":[{"hash":"h"}]})", "error: missing field `url` at line 1 column 21"},
      {urls, R"({"urls":[["h","u"]]})", R"({"urls":[{"hash":"h","url":"u"}]})"},
      {uploads, R"({"uploads":[{"hash":"h","url":"u"}]})", "error: missing field `headers` at line 1 column 34"},
      {uploads, R"({"uploads":[{"hash":"h","url":"u","headers":{}}]})",
       R"({"uploads":[{"hash":"h","url":"u","headers":{}}]})"},
      {uploads, R"({"uploads":[["h","u",{"b":"2","a":"1","ab":"3"}]]})",
       R"({"uploads":[{"hash":"h","url":"u","headers":{"a":"1","ab":"3","b":"2"}}]})"},
      {uploads, R"({"uploads":[["h","u",{"a":"1","a":"2"}]]})",
       R"({"uploads":[{"hash":"h","url":"u","headers":{"a":"2"}}]})"},
      {uploads, R"({"uploads":[["h","u",{"a":1}]]})",
       "error: invalid type: integer `1`, expected a string at line 1 column 27"},
      {uploads, R"({"uploads":[["h","u",{"a":null}]]})",
       "error: invalid type: null, expected a string at line 1 column 30"},
      {uploads, R"({"uploads":[["h","u",[]]]})", "error: invalid type: sequence, expected a map at line 1 column 21"},
      {missing, R"({"missing":[]})", R"({"missing":[],"direct":false})"},
      {missing, R"({"missing":[],"direct":true})", R"({"missing":[],"direct":true})"},
      {missing, R"({"missing":[],"direct":null})", "error: invalid type: null, expected a boolean at line 1 column 27"},
      {missing, R"({"direct":true})", "error: missing field `missing` at line 1 column 15"},
      {missing, "[[]]", R"({"missing":[],"direct":false})"},
      {missing, "[[],true]", R"({"missing":[],"direct":true})"},
      {missing, R"({"missing":["h",1]})", "error: invalid type: integer `1`, expected a string at line 1 column 17"},
      {confirmed, R"({"missing":[],"stored":0,"already":0})", R"({"stored":0,"already":0,"missing":[]})"},
      {confirmed, R"({"missing":[]})", "error: missing field `stored` at line 1 column 14"},
      {confirmed, R"([1,2,["h"]])", R"({"stored":1,"already":2,"missing":["h"]})"},
      {confirmed, R"([["h"],1,2])", "error: invalid type: sequence, expected u64 at line 1 column 1"},
      {confirmed, R"({"stored":-1,"already":0,"missing":[]})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {confirmed, R"({"stored":1.0,"already":0,"missing":[]})",
       "error: invalid type: floating point `1.0`, expected u64 at line 1 column 13"},
  });
}

const auto release = outcome<ReleaseResponse>;
const auto checkout = outcome<CheckoutResponse>;
const auto locks = outcome<LocksResponse>;

// The cursor is probed at the edges of i64: -1 and 9223372036854775807 pass, and
// 9223372036854775808 is refused after its last digit, at column 10 + 19 = 29. A second epoch is
// refused even though the first one was null, so the duplicate check goes by the name and not by
// the value.
TEST(LockRecords, Table) {
  // A complete lock with its members in declared order, so the same text serves as input and as
  // expected output. The empty lockedAt passes because that value is kept as text and not parsed.
  const std::string lock =
      R"({"path":"a","holder":"h","holderDisplayName":"H","device":"d","deviceName":"D","lockedAt":""})";
  // epoch can be left off the end of the array form, so [12,[]] reads like [12,[],null]. A fourth
  // element has no field to go to and is reported as trailing characters. The views inside the
  // lists are stricter: a LockConflict with three elements or a LockView with five fails on its
  // length.
  run({
      {release, R"({"released":[],"notHeld":[]})", R"({"released":[],"notHeld":[]})"},
      {release, R"({"released":["a"]})", "error: missing field `notHeld` at line 1 column 18"},
      {release, R"({"notHeld":[]})", "error: missing field `released` at line 1 column 14"},
      {release, R"({"released":["a",null],"notHeld":[]})",
       "error: invalid type: null, expected a string at line 1 column 21"},
      {release, R"([["a"],["b"]])", R"({"released":["a"],"notHeld":["b"]})"},
      {checkout, R"({"locked":["a"],"already":[],"conflicts":[],"missing":[]})",
       R"({"locked":["a"],"already":[],"conflicts":[],"missing":[]})"},
      {checkout, R"({"locked":["a"],"already":[],"conflicts":[]})",
       "error: missing field `missing` at line 1 column 44"},
      {checkout,
       R"({"locked":[],"already":[],"conflicts":[{"path":"a","holder":"h","holderDisplayName":"H","deviceName":"d","device":"x"}],"missing":[]})",
       R"({"locked":[],"already":[],"conflicts":[{"path":"a","holder":"h","holderDisplayName":"H","deviceName":"d"}],"missing":[]})"},
      {checkout, R"([[],[],[["a","h","H","d"]],[]])",
       R"({"locked":[],"already":[],"conflicts":[{"path":"a","holder":"h","holderDisplayName":"H","deviceName":"d"}],"missing":[]})"},
      {checkout, R"([[],[],[["a","h","H"]],[]])",
       "error: invalid length 3, expected struct LockConflict with 4 elements at line 1 column 21"},
      {checkout, R"([[],[],[{"path":"a","holder":"h","holderDisplayName":"H"}],[]])",
       "error: missing field `deviceName` at line 1 column 57"},
      {locks, R"({"cursor":12,"locks":[]})", R"({"cursor":12,"locks":[],"epoch":null})"},
      {locks, R"({"cursor":12,"locks":[],"epoch":null})", R"({"cursor":12,"locks":[],"epoch":null})"},
      {locks, R"({"cursor":12,"locks":[],"epoch":"e7"})", R"({"cursor":12,"locks":[],"epoch":"e7"})"},
      {locks, R"({"cursor":12,"locks":[],"epoch":7})",
       "error: invalid type: integer `7`, expected a string at line 1 column 33"},
      {locks, "[12,[]]", R"({"cursor":12,"locks":[],"epoch":null})"},
      {locks, R"([12,[],"e7"])", R"({"cursor":12,"locks":[],"epoch":"e7"})"},
      {locks, "[[],12]", "error: invalid type: sequence, expected i64 at line 1 column 1"},
      {locks, "[12,[],null,1]", "error: trailing characters at line 1 column 13"},
      {locks, R"({"locks":[]})", "error: missing field `cursor` at line 1 column 12"},
      {locks, "{}", "error: missing field `cursor` at line 1 column 2"},
      {locks, R"({"cursor":1})", "error: missing field `locks` at line 1 column 12"},
      {locks, R"({"cursor":-1,"locks":[]})", R"({"cursor":-1,"locks":[],"epoch":null})"},
      {locks, R"({"cursor":9223372036854775807,"locks":[]})",
       R"({"cursor":9223372036854775807,"locks":[],"epoch":null})"},
      {locks, R"({"cursor":9223372036854775808,"locks":[]})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {locks, R"({"cursor":1.0,"locks":[]})",
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 13"},
      {locks, R"({"cursor":"12","locks":[]})", "error: invalid type: string \"12\", expected i64 at line 1 column 14"},
      {locks, R"({"cursor":1,"locks":[)" + lock + "]}", R"({"cursor":1,"locks":[)" + lock + R"(],"epoch":null})"},
      {locks,
       R"({"cursor":1,"locks":[{"path":"a","holder":"h","holderDisplayName":"H","device":"d","deviceName":"D"}]})",
       "error: missing field `lockedAt` at line 1 column 100"},
      {locks,
       R"({"cursor":1,"locks":[{"path":"a","holder":"h","holderDisplayName":"H","device":"d","deviceName":"D","lockedAt":null}]})",
       "error: invalid type: null, expected a string at line 1 column 115"},
      {locks, R"({"cursor":1,"locks":[],"epoch":null,"epoch":"x"})",
       "error: duplicate field `epoch` at line 1 column 43"},
      {locks, R"([1,[["a","h","H","d","D"]]])",
       "error: invalid length 5, expected struct LockView with 6 elements at line 1 column 25"},
  });
}

const auto opened = outcome<SubmitOpened>;
const auto count = outcome<ChangesCount>;
const auto dry_run = outcome<DryRunResponse>;
const auto submitted = outcome<SubmitResponse>;
const auto history = outcome<BatchHistoryResponse>;

// Some accepted rows show what the records leave unchecked, such as ok being true beside a refused
// entry. The last history row has the change "copy" and still fails only on its size of -1,
// because change may be any text.
TEST(SubmitAndHistoryRecords, Table) {
  // Holds just the six required members of an entry; from, hash, size and rolledBackTo are left
  // out.
  const std::string entry6 =
      R"({"revision":3,"change":"edit","path":"a.txt","author":"ann","at":"t","description":"d"})";
  // The same entry as it is written back: all ten members, with null for the four that were
  // absent. Inputs with missing members, with explicit nulls and in array form are all expected to
  // end in this one text.
  const std::string entry_out =
      R"({"revision":3,"change":"edit","path":"a.txt","from":null,"hash":null,"size":null,"author":"ann","at":"t","description":"d","rolledBackTo":null})";
  // In the array form an entry has ten places, of which only the last, rolledBackTo, may be left
  // off. The row with nine elements therefore passes, and the one with eight fails with "invalid
  // length 8". When a.txt comes twice, its first, empty list is replaced by the second; the two
  // are not joined.
  run({
      {dry_run, R"({"ok":true,"refused":[]})", R"({"ok":true,"refused":[]})"},
      {dry_run, R"({"ok":false,"refused":[]})", R"({"ok":false,"refused":[]})"},
      {dry_run, R"({"ok":false,"refused":null})", "error: invalid type: null, expected a sequence at line 1 column 26"},
      {dry_run, R"({"ok":false})", "error: missing field `refused` at line 1 column 12"},
      {dry_run, R"({"ok":false,"refused":[{"path":"p","code":"outdated","reason":"r","detail":{"x":1}}]})",
       R"({"ok":false,"refused":[{"path":"p","code":"outdated","reason":"r"}]})"},
      {dry_run, R"([true,[["p","bad-path","r"]]])",
       R"({"ok":true,"refused":[{"path":"p","code":"bad-path","reason":"r"}]})"},
      {dry_run, R"({"ok":true,"refused":[{"path":"p","code":"c"}]})",
       "error: missing field `reason` at line 1 column 45"},
      {count, R"({"count":0})", R"({"count":0})"},
      {opened, R"({"submit":"s1"})", R"({"submit":"s1"})"},
      {opened, R"({"submit":17})", "error: invalid type: integer `17`, expected a string at line 1 column 12"},
      {submitted, R"({"revision":12})", R"({"revision":12})"},
      {submitted, R"({"revision":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {submitted, R"({"revision":"12"})", "error: invalid type: string \"12\", expected u64 at line 1 column 16"},
      {history, R"({"histories":{}})", R"({"histories":{}})"},
      {history, R"({"histories":{"a.txt":[]}})", R"({"histories":{"a.txt":[]}})"},
      {history, R"({"histories":{"a.txt":null}})",
       "error: invalid type: null, expected a sequence at line 1 column 26"},
      {history, R"({"histories":null})", "error: invalid type: null, expected a map at line 1 column 17"},
      {history, R"({"histories":{"a.txt":[)" + entry6 + "]}}", R"({"histories":{"a.txt":[)" + entry_out + "]}}"},
      {history,
       R"({"histories":{"a.txt":[{"revision":3,"change":"edit","path":"a.txt","from":null,"rolledBackTo":null,"author":"ann","at":"t","description":"d"}]}})",
       R"({"histories":{"a.txt":[)" + entry_out + "]}}"},
      {history, R"({"histories":{"a.txt":[[3,"edit","a.txt",null,null,null,"ann","t","d"]]}})",
       R"({"histories":{"a.txt":[)" + entry_out + "]}}"},
      {history, R"({"histories":{"b":[[4,"rename","b","a","h",5,"ann","t","d",2]]}})",
       R"({"histories":{"b":[{"revision":4,"change":"rename","path":"b","from":"a","hash":"h","size":5,"author":"ann","at":"t","description":"d","rolledBackTo":2}]}})"},
      {history, R"({"histories":{"a.txt":[[3,"edit","a.txt",null,null,null,"ann","t"]]}})",
       "error: invalid length 8, expected struct HistoryEntry with 10 elements at line 1 column 66"},
      {history, R"({"histories":{"a.txt":[],"a.txt":[)" + entry6 + "]}}",
       R"({"histories":{"a.txt":[)" + entry_out + "]}}"},
      {history,
       R"({"histories":{"a":[{"revision":3,"change":"copy","path":"a","author":"","at":"","description":"","size":-1}]}})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 106"},
  });
}

const auto page = outcome<RevisionPage>;
const auto tree = outcome<TreeResponse>;

// The two records differ in how much they forgive. A page has no defaults at the top level, so
// leaving out more or description is an error, while a tree may lack both next and epoch. Inside a
// page, an array for a change has to fill all seven places, and three elements fail on the length.
TEST(RevisionAndTreeRecords, Table) {
  // One output for several inputs: the change with its optional members absent, with some of them
  // null and an unknown member added, and as an array of seven elements.
  const std::string change_out =
      R"({"seq":1,"op":"edit","path":"a/b.txt","from":null,"hash":null,"size":null,"rolledBackTo":null})";
  // Ends inside the open changes list and is 62 characters long, and the expected columns build on
  // that: adding ]} fails at 64, and adding ],"more":null} fails at 75. Any edit to this text
  // moves those columns.
  const std::string page_head = R"({"number":7,"author":"a","at":"t","description":"","changes":[)";
  // For the tree, the array form is cursor, files, next, epoch. A third element is therefore next,
  // as in [5,[],"n"], and epoch can only be given after a placeholder, as in [5,[],null,"e"]. A
  // fifth element is reported as trailing characters.
  run({
      {page, page_head + R"(],"more":false})", page_head + R"(],"more":false})"},
      {page, page_head + "]}", "error: missing field `more` at line 1 column 64"},
      {page, page_head + R"(],"more":null})", "error: invalid type: null, expected a boolean at line 1 column 75"},
      {page, R"({"number":7,"author":"a","at":"t","changes":[],"more":false})",
       "error: missing field `description` at line 1 column 60"},
      {page, "{}", "error: missing field `number` at line 1 column 2"},
      {page, page_head + R"({"seq":1,"op":"edit","path":"a/b.txt"}],"more":true})",
       page_head + change_out + R"(],"more":true})"},
      {page,
       page_head +
           R"({"seq":1,"op":"edit","path":"a/b.txt","hash":null,"size":null,"extra":{"x":[1,2]}}],"more":true})",
       page_head + change_out + R"(],"more":true})"},
      {page, page_head + R"({"op":"edit","path":"a"}],"more":true})", "error: missing field `seq` at line 1 column 86"},
      {page, page_head + R"({"seq":1,"path":"a"}],"more":true})", "error: missing field `op` at line 1 column 82"},
      {page, page_head + R"({"seq":-1,"op":"edit","path":"a"}],"more":true})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 71"},
      {page, page_head + R"({"seq":"1","op":"edit","path":"a"}],"more":true})",
       "error: invalid type: string \"1\", expected u64 at line 1 column 72"},
      {page, page_head + R"([1,"edit","a/b.txt",null,null,null,null]],"more":true})",
       page_head + change_out + R"(],"more":true})"},
      {page, page_head + R"([1,"edit","a"]],"more":true})",
       "error: invalid length 3, expected struct RevisionChange with 7 elements at line 1 column 76"},
      {page, R"([7,"a","t","d",[[1,"delete","x",null,null,null,null]],false])",
       R"({"number":7,"author":"a","at":"t","description":"d","changes":[{"seq":1,"op":"delete","path":"x","from":null,"hash":null,"size":null,"rolledBackTo":null}],"more":false})"},
      {page, page_head + R"([1,"edit","a",null,null,null,null],[2,"edit",3,null,null,null,null]],"more":true})",
       "error: invalid type: integer `3`, expected a string at line 1 column 108"},
      {tree, R"({"cursor":5,"files":[]})", R"({"cursor":5,"files":[],"next":null,"epoch":null})"},
      {tree, R"({"cursor":5,"files":[],"next":null,"epoch":null})",
       R"({"cursor":5,"files":[],"next":null,"epoch":null})"},
      {tree, R"({"files":[]})", "error: missing field `cursor` at line 1 column 12"},
      {tree, R"({"cursor":5})", "error: missing field `files` at line 1 column 12"},
      {tree, R"({"cursor":-1,"files":[]})", R"({"cursor":-1,"files":[],"next":null,"epoch":null})"},
      {tree, R"({"cursor":"5","files":[]})", "error: invalid type: string \"5\", expected i64 at line 1 column 13"},
      {tree, R"({"cursor":5,"files":[],"next":"b/c.txt","epoch":"e1"})",
       R"({"cursor":5,"files":[],"next":"b/c.txt","epoch":"e1"})"},
      {tree, R"({"cursor":5,"files":[],"next":7})",
       "error: invalid type: integer `7`, expected a string at line 1 column 31"},
      {tree, "[5,[]]", R"({"cursor":5,"files":[],"next":null,"epoch":null})"},
      {tree, R"([5,[],"n"])", R"({"cursor":5,"files":[],"next":"n","epoch":null})"},
      {tree, R"([5,[],null,"e"])", R"({"cursor":5,"files":[],"next":null,"epoch":"e"})"},
      {tree, "[[],5]", "error: invalid type: sequence, expected i64 at line 1 column 1"},
      {tree, "[5,[],null,null,1]", "error: trailing characters at line 1 column 17"},
      {tree, R"({"cursor":5,"files":[{"path":"a.txt","hash":"h","size":3,"revision":2,"revisionCount":1}]})",
       R"({"cursor":5,"files":[{"path":"a.txt","hash":"h","size":3,"revision":2,"revisionCount":1}],"next":null,"epoch":null})"},
      {tree, R"([5,[["a.txt","h",3,2,1]]])",
       R"({"cursor":5,"files":[{"path":"a.txt","hash":"h","size":3,"revision":2,"revisionCount":1}],"next":null,"epoch":null})"},
      {tree, R"([5,[["a.txt","h",3,2]]])",
       "error: invalid length 4, expected struct FileView with 5 elements at line 1 column 21"},
      {tree, R"([5,[{"path":"a","hash":"h","size":3,"revision":null,"revisionCount":1}]])",
       "error: invalid type: null, expected u64 at line 1 column 51"},
      {tree, R"([5,[{"path":"a","hash":"h","size":-3,"revision":1,"revisionCount":1}]])",
       "error: invalid value: integer `-3`, expected u64 at line 1 column 36"},
  });
}

// FeedResponse is a variant without a field list, so outcome cannot print it. This shows which
// shape was chosen and what it holds, for example "events cursor=5 epoch=- 5:lock:{}" for one
// event with an empty payload.
std::string feed(std::string_view body) {
  auto r = FeedResponse::from_json(body);
  if (!r) return "error: " + r.error().text();
  json::Writer w;
  // The variant has only two alternatives, so when this test fails the std::get in the else branch
  // finds a FeedSnapshot.
  if (auto* ev = std::get_if<FeedEvents>(&r->shape)) {
    // The dash stands for an absent epoch and a null one alike, since both are read as nullopt.
    w.raw("events cursor=" + std::to_string(ev->cursor) + " epoch=" + ev->epoch.value_or("-"));
    for (const auto& e : ev->events) {
      w.raw(" " + std::to_string(e.seq) + ":" + e.kind + ":");
      // Printing the payload by itself shows that seq and kind were taken out of it. It also shows
      // the order of its names: forced, paths, holder, by in the body come back as by, forced,
      // holder, paths.
      json::write_value(w, json::Value(e.payload));
    }
  } else {
    auto& s = std::get<FeedSnapshot>(r->shape);
    w.raw("snapshot cursor=" + std::to_string(s.cursor) + " epoch=" + s.epoch.value_or("-"));
  }
  return w.out;
}

// Broken JSON has to win over a mismatch of shape. In {"cursor":"x","events":[1,]} the cursor
// already has the wrong type, yet the trailing comma at column 27 is what gets reported, because
// the whole body is read once more before the snapshot is tried. The nesting rows mark the depth
// limit: the object is one level, so 126 brackets make 127 and pass, while the 127th bracket makes
// 128 and fails at column 28 + 127 = 155.
TEST(FeedRecords, Table) {
  // The text for a body that is well-formed but fits neither shape. It has no position, as it sums
  // up two failed attempts.
  const std::string untagged = "error: data did not match any variant of untagged enum FeedResponse";
  // Two rows end in a stray x and give different results. After a body that fits the events shape,
  // the x itself is reported, at column 26. {"cursor":1} x fits neither shape, and the check of
  // the whole value stops at the closing brace, so the text about the variants comes out. An empty
  // body is no object either, and there the check of the whole value supplies the EOF error.
  run({
      {feed, R"({"events":[],"cursor":12})", "events cursor=12 epoch=-"},
      {feed, R"({"events":[],"cursor":12,"epoch":null})", "events cursor=12 epoch=-"},
      {feed, R"({"events":[],"cursor":12,"epoch":"e2"})", "events cursor=12 epoch=e2"},
      {feed, R"({"snapshot":true,"cursor":12,"epoch":"e2"})", "snapshot cursor=12 epoch=e2"},
      {feed, R"({"snapshot":false,"cursor":12})", "snapshot cursor=12 epoch=-"},
      {feed, R"({"events":[],"snapshot":true,"cursor":1})", "events cursor=1 epoch=-"},
      {feed, R"({"cursor":12})", untagged},
      {feed, R"({"snapshot":1,"cursor":12})", untagged},
      {feed, R"({"events":[],"cursor":"12"})", untagged},
      {feed, R"({"events":[],"cursor":1.0})", untagged},
      {feed, "[[],12]", untagged},
      {feed, R"({"events":[],"cursor":-4})", "events cursor=-4 epoch=-"},
      {feed, R"({"events":[],"cursor":9223372036854775808})", untagged},
      {feed, R"({"events":[],"cursor":1} x)", "error: trailing characters at line 1 column 26"},
      {feed, R"({"cursor":1} x)", untagged},
      {feed, "{\"events\":[],\"cursor\":1}\n", "events cursor=1 epoch=-"},
      {feed, R"({"events":[{"seq":5,"kind":"lock"}],"cursor":5})", "events cursor=5 epoch=- 5:lock:{}"},
      {feed,
       R"({"events":[{"seq":6,"kind":"unlock","forced":true,"paths":["a","b"],"holder":"h","by":"x"}],"cursor":6})",
       R"(events cursor=6 epoch=- 6:unlock:{"by":"x","forced":true,"holder":"h","paths":["a","b"]})"},
      {feed, R"({"events":[{"kind":"lock"}],"cursor":5})", untagged},
      {feed, R"({"events":[{"seq":5}],"cursor":5})", untagged},
      {feed, R"({"events":[{"seq":5,"kind":"lock","seq":6}],"cursor":5})", untagged},
      {feed, R"({"events":[[5,"lock"]],"cursor":5})", untagged},
      {feed, R"({"events":[{"seq":5,"kind":"x","a":1,"a":2}],"cursor":5})", R"(events cursor=5 epoch=- 5:x:{"a":2})"},
      {feed, R"({"events":[{"seq":5,"kind":"Revision","revision":3}],"cursor":5})",
       R"(events cursor=5 epoch=- 5:Revision:{"revision":3})"},
      // Malformed JSON is reported as such, wherever it stands.
      {feed, R"({"cursor":"x","events":[1,]})", "error: trailing comma at line 1 column 27"},
      {feed, R"({"events":[],"cursor":1,"other":[1,]})", "error: trailing comma at line 1 column 36"},
      {feed, R"({"events":[],"cursor":1,"x":"\ud800"})", "error: unexpected end of hex escape at line 1 column 36"},
      {feed, R"({"events":[],"cursor":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "error: recursion limit exceeded at line 1 column 155"},
      {feed, R"({"events":[],"cursor":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       "events cursor=1 epoch=-"},
      {feed, "", "error: EOF while parsing a value at line 1 column 0"},
  });
}

const auto session = outcome<SessionResponse>;

// Shows where each kind of slip surfaces. In ["t",["a",...]] the place of rememberToken was
// skipped, so the list is refused as not being a string, right after the comma at column 5. A
// repeated rememberToken is an error although the first one was null.
TEST(SessionRecords, Table) {
  // Complete and in declared order, so it can stand unchanged in both the input and the expected
  // output. An empty statusLine is accepted.
  const std::string user =
      R"({"handle":"ann","displayName":"Ann","statusLine":"","timezone":"Europe/Oslo","role":"admin","hasAvatar":false})";
  // Builds a body in which only the role varies. 91 characters come before the role, and the error
  // columns count on from there: null is refused at its first character, 92, and "Admin" only
  // after its closing quote, 98.
  auto with_role = [](std::string_view role) {
    // The role is pasted in as raw JSON, so a string has to bring its own quotes. rememberToken is
    // left out here, which is why the expected outputs show it as null.
    return R"({"token":"t","user":{"handle":"a","displayName":"A","statusLine":"s","timezone":"z","role":)" +
           std::string(role) + R"(,"hasAvatar":true}})";
  };
  const std::string member_out =
      R"({"token":"t","rememberToken":null,"user":{"handle":"a","displayName":"A","statusLine":"s","timezone":"z","role":"member","hasAvatar":true}})";
  // Expected for "admin" and also for {"admin":null}, with or without spaces inside the object,
  // because a role is written as a plain string however it was read.
  const std::string admin_out =
      R"({"token":"t","rememberToken":null,"user":{"handle":"a","displayName":"A","statusLine":"s","timezone":"z","role":"admin","hasAvatar":true}})";
  // An object for the role has to hold one name with null: {} fails at its closing brace, true in
  // place of null fails as not being a unit, and a second member fails at the end of the first,
  // column 104. The row with a quoted "true" replaces the first true in the body; that hits
  // hasAvatar because the word does not occur earlier.
  run({
      {session, R"({"token":"t","user":)" + user + "}", R"({"token":"t","rememberToken":null,"user":)" + user + "}"},
      {session, R"({"token":"t","rememberToken":null,"user":)" + user + "}",
       R"({"token":"t","rememberToken":null,"user":)" + user + "}"},
      {session, R"({"token":"t","rememberToken":"r","extra":[{}],"user":)" + user + "}",
       R"({"token":"t","rememberToken":"r","user":)" + user + "}"},
      {session, R"({"token":"t","rememberToken":null,"rememberToken":"r"})",
       "error: duplicate field `rememberToken` at line 1 column 49"},
      {session, R"({"x":1})", "error: missing field `token` at line 1 column 7"},
      {session, R"({"token":"t"})", "error: missing field `user` at line 1 column 13"},
      {session,
       R"({"token":"t","user":{"handle":"a","displayName":"A","statusLine":"s","timezone":"z","role":"admin"}})",
       "error: missing field `hasAvatar` at line 1 column 99"},
      {session, R"(["t",null,["a","A","s","z","member",true]])", member_out},
      {session, R"(["t",null,["a","A","s","z","member"]])",
       "error: invalid length 5, expected struct AccountView with 6 elements at line 1 column 36"},
      {session, R"(["t",["a","A","s","z","member",true]])",
       "error: invalid type: sequence, expected a string at line 1 column 5"},
      {session, with_role(R"("member")"), member_out},
      {session, with_role(R"("admin")"), admin_out},
      {session, with_role(R"({"admin":null})"), admin_out},
      {session, with_role(R"( { "admin" : null } )"), admin_out},
      {session, with_role(R"("Admin")"),
       "error: unknown variant `Admin`, expected `member` or `admin` at line 1 column 98"},
      {session, with_role(R"({"admin":true})"),
       "error: invalid type: boolean `true`, expected unit at line 1 column 104"},
      {session, with_role("{}"), "error: expected value at line 1 column 93"},
      {session, with_role(R"({"admin":null,"member":null})"), "error: expected value at line 1 column 104"},
      {session, with_role("null"), "error: expected value at line 1 column 92"},
      {session, with_role("1"), "error: expected value at line 1 column 92"},
      {session, with_role(R"("member")").replace(with_role(R"("member")").find("true"), 4, "\"true\""),
       "error: invalid type: string \"true\", expected a boolean at line 1 column 118"},
      {session, with_role(R"("member")") + " x", "error: trailing characters at line 1 column 120"},
      {session,
       R"({"token":"t","user":{"handle":"a","displayName":"A","statusLine":"s","timezone":null,"role":"admin","hasAvatar":true}})",
       "error: invalid type: null, expected a string at line 1 column 84"},
  });
}

const auto upload = outcome<UploadView>;
const auto parts = outcome<PartsResponse>;

// Covers the limits of the number types. 4294967296 is an integer too large for u32 and is called
// an invalid value, whereas 18446744073709551616 does not fit u64 at all, is taken as floating
// point and so is called an invalid type. The array with three elements fails since received, the
// fourth field, has no default; four are enough, since direct has one.
TEST(UploadRecords, Table) {
  // The keys of urls are numbers written as text, so the errors point inside the quotes. Nine
  // characters precede the first key and its opening quote is the tenth: "x" fails at 11, and "7a"
  // fails at 12, where the closing quote was expected after the 7. The keys come back in numeric
  // order, and of the two entries for 7 the later one stays.
  run({
      {upload, R"({"exists":false,"upload":"u1","chunkSize":4,"received":[1]})",
       R"({"exists":false,"upload":"u1","chunkSize":4,"received":[1],"direct":false})"},
      {upload, R"({"exists":true,"received":[]})",
       R"({"exists":true,"upload":null,"chunkSize":null,"received":[],"direct":false})"},
      {upload, R"({"exists":true,"upload":null,"chunkSize":null,"received":[],"direct":true})",
       R"({"exists":true,"upload":null,"chunkSize":null,"received":[],"direct":true})"},
      {upload, R"({"exists":true,"received":[],"direct":null})",
       "error: invalid type: null, expected a boolean at line 1 column 42"},
      {upload, R"({"exists":true,"received":null})",
       "error: invalid type: null, expected a sequence at line 1 column 30"},
      {upload, R"({"received":[]})", "error: missing field `exists` at line 1 column 15"},
      {upload, R"({"exists":true})", "error: missing field `received` at line 1 column 15"},
      {upload, R"({"exists":true,"received":[4294967296]})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {upload, R"({"exists":true,"received":[],"chunkSize":18446744073709551616})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 61"},
      {upload, R"([true,"u",4,[0,2]])",
       R"({"exists":true,"upload":"u","chunkSize":4,"received":[0,2],"direct":false})"},
      {upload, R"([true,"u",4])",
       "error: invalid length 3, expected struct UploadView with 5 elements at line 1 column 12"},
      {parts, R"({"urls":{"7":"a","2":"b","7":"c"}})", R"({"urls":{"2":"b","7":"c"}})"},
      {parts, R"({"urls":{"4294967295":"a"}})", R"({"urls":{"4294967295":"a"}})"},
      {parts, R"({"urls":{"x":"a"}})", "error: expected value at line 1 column 11"},
      // A name that does not start like a number is refused at its first character, whatever follows.
      {parts, R"({"urls":{"":"a"}})", "error: expected value at line 1 column 11"},
      {parts, R"({"urls":{"":5}})", "error: expected value at line 1 column 11"},
      {parts, R"({"urls":{"null":"a"}})", "error: expected value at line 1 column 11"},
      {parts, R"({"urls":{"[7]":"a"}})", "error: expected value at line 1 column 11"},
      {parts, R"({"urls":{"7a":"a"}})", "error: expected `\"` at line 1 column 12"},
      {parts, R"({"urls":{"-1":"a"}})", "error: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {parts, R"({"urls":{"1.5":"a"}})", "error: invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {parts, R"({"urls":{"4294967296":"a"}})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {parts, R"({"urls":{"1":null}})", "error: invalid type: null, expected a string at line 1 column 17"},
      {parts, "[]", "error: invalid length 0, expected struct PartsResponse with 1 element at line 1 column 2"},
  });
  // The parse result is dereferenced without a check, so the bodies passed here have to be
  // well-formed JSON; only the conversion of the value is under test. The returned vector owns its
  // numbers and does not depend on the temporary value.
  auto missing_of = [](std::string_view body) { return json::u64s_from_array(*json::parse_value(body)); };
  // The last number is the largest u64 and has to come through exactly; a detour through double
  // would round it up to the next power of two.
  EXPECT_EQ(missing_of("[3,0,18446744073709551615]"), (std::vector<std::uint64_t>{3, 0, 18446744073709551615ull}));
  // The good first element does not rescue the call: one bad element makes the whole result an
  // error.
  EXPECT_FALSE(missing_of("[1,-1]"));
  // A string is not an array, even if its text is a number.
  EXPECT_FALSE(missing_of("\"3\""));
  // The decimal point alone is enough for a refusal, although the value is whole.
  EXPECT_FALSE(missing_of("[1.0]"));
}

// Reads from a json::Value and not from text, so the expected errors stop after the message,
// without a line and column.
TEST(DeviceRecords, ListFromValue) {
  auto list = [](std::string_view body) -> std::string {
    // As above, the body has to be well-formed, since the parse result is dereferenced unchecked.
    auto r = read_device_list(*json::parse_value(body));
    if (!r) return "error: " + r.error().text();
    std::string out;
    // The semicolon closes each device, so an empty list gives an empty text and a device printed
    // twice would show.
    for (const auto& d : *r) out += json::to_json(d.to_value()) + ";";
    return out;
  };
  const std::string device = R"({"id":"d1","name":"Desk","owner":"ann","lastSeenAt":"t","locksHeld":3,"current":true})";
  // The same device as above with its keys in ascending order, as to_value gives them: the input
  // starts with id, the output with current. The semicolon at the end comes from the loop in list.
  const std::string written =
      R"({"current":true,"id":"d1","lastSeenAt":"t","locksHeld":3,"name":"Desk","owner":"ann"};)";
  // The object form and the array form of a device lead to the same output. A 1 after a good
  // device fails the whole list, so no partial result comes back. With several fields absent, the
  // error names the first in declared order, here id.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + device + "]", written},
      {R"([["d1","Desk","ann","t",3,true]])", written},
      {"[]", ""},
      {R"([{"id":"d1","name":"Desk","owner":"ann","lastSeenAt":"t","locksHeld":"3","current":true}])",
       "error: invalid type: string \"3\", expected u32"},
      {R"([{"id":"d1","name":"Desk","owner":"ann","lastSeenAt":"t","locksHeld":4294967296,"current":true}])",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"([{"name":"Desk","current":true}])", "error: missing field `id`"},
      {R"([{"id":"d1","name":"Desk","owner":"ann","lastSeenAt":"t","current":true}])",
       "error: missing field `locksHeld`"},
      {R"([["d1","Desk","ann","t",3]])", "error: invalid length 5, expected struct DeviceView with 6 elements"},
      {"[" + device + ",1]", "error: invalid type: integer `1`, expected struct DeviceView"},
      {device, "error: invalid type: map, expected a sequence"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(list(body), expected) << body;
}

// Compares whole texts, so a moved field, a renamed member or a changed tag fails here. The
// request records have no from_json of their own, which leaves the written text as the thing to
// check.
TEST(RequestBodies, Golden) {
  // The writer passes a hash on as it is and does not look at its length or letters.
  const std::string id(64, 'c');
  // The outer braces fill changes and the inner ones list its entries. Each entry has to name its
  // type, because a bare brace list cannot select an alternative of the variant.
  ChangesRequest one{{AddChange{"a.txt", id, 5}}};
  EXPECT_EQ(json::to_json(one), R"({"changes":[{"op":"add","path":"a.txt","hash":")" + id + R"(","size":5}]})");
  // The three kinds that carry a base. In {3, "h1"} the revision comes first and the hash second.
  // The entries are expected in the order given here, each with its "op" in front.
  ChangesRequest all{{EditChange{"e", "h2", 2, {3, "h1"}}, DeleteChange{"d", {4, "h0"}},
                      RenameChange{"old", "new", "h3", 7, {5, "h4"}}}};
  EXPECT_EQ(json::to_json(all),
            R"({"changes":[{"op":"edit","path":"e","hash":"h2","size":2,"base":{"revision":3,"hash":"h1"}},)"
            R"({"op":"delete","path":"d","base":{"revision":4,"hash":"h0"}},)"
            R"({"op":"rename","from":"old","path":"new","hash":"h3","size":7,"base":{"revision":5,"hash":"h4"}}]})");
  EXPECT_EQ(json::to_json(PathsRequest{}), R"({"paths":[]})");
  // The quote and the backslash are escaped, while the two bytes of the accented letter go out
  // unchanged. In the C++ literals a hex escape swallows every hex digit that follows, so text
  // placed right after \xa9 must not begin with one.
  EXPECT_EQ(json::to_json(PathsRequest{{"a\"b\\c", "\xc3\xa9t\xc3\xa9.txt"}}),
            "{\"paths\":[\"a\\\"b\\\\c\",\"\xc3\xa9t\xc3\xa9.txt\"]}");
  EXPECT_EQ(json::to_json(PathRevisionRequest{"p", 9}), R"({"path":"p","revision":9})");
  // The input holds a real line break; the raw string on the right holds a backslash followed by
  // n.
  EXPECT_EQ(json::to_json(DescriptionRequest{"fix\nit"}), R"({"description":"fix\nit"})");
  EXPECT_EQ(json::to_json(IdsRequest{{"x", "y"}}), R"({"ids":["x","y"]})");
  EXPECT_EQ(json::to_json(ChunksRequest<std::string>{{"h"}}), R"({"chunks":["h"]})");
  EXPECT_EQ(json::to_json(ChunksRequest<HashSizeRequest>{{{"h", 3}}}), R"({"chunks":[{"hash":"h","size":3}]})");
  // The second entry has no chunks and still has to appear, as an object with an empty list.
  EXPECT_EQ(json::to_json(ContentsRequest{{{{{"a", 1}, {"b", 2}}}, {}}}),
            R"({"contents":[{"chunks":[{"hash":"a","size":1},{"hash":"b","size":2}]},{"chunks":[]}]})");
  EXPECT_EQ(kNullBody, "null");
  // Filled by position, and the first four members are all strings, so a different declaration
  // order would still compile; the expected text below would reveal it.
  AccountView a{"h", "D", "", "UTC", Role::admin, true};
  EXPECT_EQ(json::to_json(a),
            R"({"handle":"h","displayName":"D","statusLine":"","timezone":"UTC","role":"admin","hasAvatar":true})");
}

// Written records read back as the same value.
TEST(Records, WriteThenReadRoundTrips) {
  // With a fixed seed each run sees the same values, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  auto text = [&] {
    // Mixes characters that JSON text has to escape (quote, backslash, tab and the control byte
    // 0x01) with UTF-8 sequences of two and four bytes. Each piece is complete in itself, so any
    // joined text remains valid UTF-8.
    const char* pieces[] = {"a", "/", "\"", "\\", "\t", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x7f", " ", "\x01"};
    std::string s;
    // Joins 0 to 7 pieces, so empty strings turn up as keys and as values. The 10 has to match the
    // number of entries in pieces: a larger value would read past the array, and a smaller one
    // would leave pieces unused.
    for (int i = static_cast<int>(rng() % 8); i > 0; --i) s += pieces[rng() % 10];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Manifest m;
    // Uses all 64 bits, so about half of the sizes lie above the range of i64 and have to survive
    // as unsigned numbers.
    m.size = rng();
    // Adds 0 to 3 chunks, so the empty list is covered too. Brace lists are evaluated from left to
    // right, which fixes the order of the random draws.
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) m.chunks.push_back({text(), rng()});
    ManifestsResponse mr;
    mr.manifests[text()] = m;
    mr.direct = rng() % 2;
    auto back = ManifestsResponse::from_json(json::to_json(mr));
    // ASSERT and not EXPECT, because the next lines dereference back.
    ASSERT_TRUE(back);
    // Manifest has an operator== but ManifestsResponse does not, so its members are compared one
    // by one.
    EXPECT_EQ(back->manifests, mr.manifests);
    EXPECT_EQ(back->direct, mr.direct);

    // When the draw gives nullopt, the token is written as null and has to come back as nullopt,
    // not as an empty string; an empty string is a possible draw of its own.
    SessionResponse s{text(),
                      rng() % 2 ? std::optional<std::string>(text()) : std::nullopt,
                      {text(), text(), text(), text(), rng() % 2 ? Role::admin : Role::member, rng() % 2 == 0}};
    auto sb = SessionResponse::from_json(json::to_json(s));
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->token, s.token);
    EXPECT_EQ(sb->rememberToken, s.rememberToken);
    EXPECT_EQ(sb->user, s.user);

    // The cast turns about half of the draws into negative cursors, which the signed field has to
    // keep.
    LocksResponse l{
        static_cast<std::int64_t>(rng()), {}, rng() % 2 ? std::optional<std::string>(text()) : std::nullopt};
    // All six members are strings and are filled by position in the order of LockView.
    l.locks.push_back({text(), text(), text(), text(), text(), text()});
    auto lb = LocksResponse::from_json(json::to_json(l));
    ASSERT_TRUE(lb);
    // Neither LocksResponse nor LockView has an operator==, so the two written texts are compared
    // instead.
    EXPECT_EQ(json::to_json(*lb), json::to_json(l));
  }
}

}  // namespace
}  // namespace norvane::protocol
