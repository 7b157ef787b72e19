/*
 * Renders a malformed answer for each kind of command and checks that no escape character comes
 * out.
 */
#include "render/render.h"

#include <gtest/gtest.h>

#include <utility>

#include "render/testutil.h"

namespace norvane::render {
namespace {

// Expands the variant's indices into one default-built command per alternative, so a newly added
// command is covered without being listed here.
template <std::size_t... I>
std::vector<cli::Command> every_command(std::index_sequence<I...>) {
  return {cli::Command{std::variant_alternative_t<I, cli::Command::Variant>{}}...};
}

// A malformed answer still gives text: wrong types and missing keys fall back to neutral values, and
// no escape sequence from the answer reaches the terminal.
TEST(RenderAnswer, EveryCommandReadsMalformedDataLeniently) {
  const auto commands = every_command(std::make_index_sequence<std::variant_size_v<cli::Command::Variant>>{});
  // The expected count is fixed, so adding or removing a command means changing it here too.
  ASSERT_EQ(commands.size(), 36u);
  const std::string_view malformed[] = {
      "null",
      "5",
      "\"text\"",
      "{}",
      "[1]",
      "true",
      R"({"files":7,"paths":{"a":1},"conflicts":[1,"x",null],"moves":[5],"projects":{},"histories":[],
          "revisions":[null],"servers":"x","workspace":{"health":5},"stopped":"x","revision":{"a":[1]}})",
      R"({"server":"\u001b]0;x\u0007","host":"\u001b[2J","folder":"\u001b","message":"\u001b","key":"\u001b",
          "path":"\u001b","out":"\u001b","configDir":"\u001b","\u001b":"\u001b","histories":{"\u001b":[]},
          "paths":["\u001b"],"files":[{"path":"\u001b","status":"\u001b"}],"revision":"\u001b","value":"\u001b"})"};
  for (const cli::Command& command : commands) {
    for (std::string_view data : malformed) {
      const std::string text = render_answer(command, testing::parse(data));
      EXPECT_EQ(text.find('\x1B'), std::string::npos) << command.name() << " " << data;
    }
  }
}

}  // namespace
}  // namespace norvane::render
