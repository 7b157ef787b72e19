/*
 * Runs a table of hand-built status entries through the stale edit check, covering both ways to be
 * stale and the near misses around them.
 */
#include "render/stale_edit.h"

#include <gtest/gtest.h>

namespace norvane::render {
namespace {

TEST(StaleEdit, OnlyCheckedOutWithAHeadOrOutdatedWithChanges) {
  using Object = json::Value::Object;
  struct Case {
    json::Value entry;
    bool stale;
  };
  // The near misses change one thing each: a missing headRevision, a withChanges of false or of
  // the text "yes", another status that carries both details, a status that isn't text, and an
  // entry that is no object.
  const Case cases[] = {
      {Object{{"status", "checkedOutByMe"}, {"detail", Object{{"headRevision", nullptr}}}}, true},
      {Object{{"status", "checkedOutByMe"}, {"detail", Object{{"headRevision", 7}}}}, true},
      {Object{{"status", "checkedOutByMe"}, {"detail", Object{}}}, false},
      {Object{{"status", "outdated"}, {"detail", Object{{"withChanges", true}}}}, true},
      {Object{{"status", "outdated"}, {"detail", Object{{"withChanges", false}}}}, false},
      {Object{{"status", "outdated"}, {"detail", Object{{"withChanges", "yes"}}}}, false},
      {Object{{"status", "outdated"}}, false},
      {Object{{"status", "added"}, {"detail", Object{{"headRevision", 3}, {"withChanges", true}}}}, false},
      {Object{{"status", 5}, {"detail", Object{{"headRevision", 3}}}}, false},
      {Object{{"detail", Object{{"headRevision", 3}}}}, false},
      {json::Value("checkedOutByMe"), false},
  };
  // The entry is printed on failure because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(is_stale_edit(c.entry), c.stale) << json::describe(c.entry);
}

}  // namespace
}  // namespace norvane::render
