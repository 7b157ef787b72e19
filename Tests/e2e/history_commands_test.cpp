// The history commands through the background service, as people run them: `print` writes a file's
// bytes to standard output exactly as the server has them.
#include <gtest/gtest.h>

#include <string>

#include "studio_testutil.h"

namespace norvane::e2e {
namespace {

class HistoryCommands : public StudioTest {};

// Text as large as can be shown, made of the characters whose JSON form is the longest (every control
// character but NUL): the service's answer is several times the file's size.
TEST_F(HistoryCommands, PrintShowsTheLargestTextWhateverItsCharacters) {
  std::string text;
  text.reserve(16777216);
  for (std::size_t i = 0; i < 16777216; ++i) text.push_back(static_cast<char>(1 + i % 31));
  write_file(ann_ws / "Logs" / "colours.log", text);
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  const Result submitted = as_ann({"submit", "-m", "log"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.err;

  const Result shown = as_ann({"print", "colours.log"}, ann_ws / "Logs");
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.size(), text.size());
  EXPECT_TRUE(shown.out == text);
  EXPECT_EQ(shown.err, "");
}

}  // namespace
}  // namespace norvane::e2e
