/*
 * Drives ask_loop with a scripted runner and a scripted console, so no server, service or real
 * terminal takes part. A test lists the envelopes the runner returns and the replies the user
 * types, runs the loop, then compares the recorded calls, prompts and notices with what the loop
 * should have done. Both scripts are consumed in order, so their entries must follow the order of
 * runs and prompts. The FrontHelpers tests call command_arguments and take_password directly,
 * without the loop.
 */
#include <gtest/gtest.h>

#include <deque>

#include "front/front.h"

namespace norvane::front {
namespace {

// A console that answers from a script and records what was shown.
class ScriptedConsole final : public Console {
 public:
  // False makes ask_loop return the first answer without prompting.
  bool tty = true;
  // One entry is used up by each prompt, secret or line; nullopt stands for no answer.
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> prompts;
  // Notices only; the text of questions goes to prompts.
  std::string shown;

  bool interactive() override { return tty; }
  std::optional<std::string> line(std::string_view prompt) override { return next(prompt); }
  // An empty secret counts as no answer, as it does in the real terminal, while line passes an
  // empty string on. That difference decides whether ask_loop stops or runs the command again.
  std::optional<std::string> secret(std::string_view prompt) override {
    auto answer = next(prompt);
    if (answer && answer->empty()) return std::nullopt;
    return answer;
  }
  void notice(std::string_view text) override { shown += text; }

 private:
  // The prompt is recorded before the script is checked, so a question asked after the answers ran
  // out still shows in prompts. Running out gives nullopt, which ends the loop instead of hanging
  // the test.
  std::optional<std::string> next(std::string_view prompt) {
    prompts.emplace_back(prompt);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Holds copies, because ask_loop changes its args and env between runs and each run must be
// checked as it was sent.
struct Call {
  std::vector<std::string> args;
  Env env;
};

// A runner that answers from a list (the last answer repeats) and records each run.
struct ScriptedRunner {
  explicit ScriptedRunner(std::vector<Envelope> scripted) : answers(std::move(scripted)) {}
  std::vector<Envelope> answers;
  std::vector<Call> calls;
  // The returned function keeps a pointer to this object, so the ScriptedRunner must outlive the
  // loop that calls it.
  Runner runner() {
    return [this](const std::vector<std::string>& args, const Env& env) {
      calls.push_back({args, env});
      // The call is recorded first, so the count is at least 1 here. With two answers, calls 1, 2
      // and 3 read indexes 0, 1 and 1. The list must not be empty, or the subtraction would wrap
      // around.
      return answers[std::min(calls.size(), answers.size()) - 1];
    };
  }
};

// A failed answer whose "ask" member names the wanted value; ask_loop chooses its prompt by that
// member, not by the code or the error text.
Envelope asking(std::string_view what) {
  return Envelope{1, false, json::Value::Object{{"ask", std::string(what)}}, "A value is needed."};
}
Envelope done() {
  return Envelope{0, true, json::Value::Object{{"done", true}}, std::nullopt};
}
// Code 4 with a fingerprint is what ask_loop takes for a server not trusted yet. With changed set,
// "expected" is added, which marks a certificate that differs from the pin, and the loop then
// offers no trust question.
Envelope untrusted(std::string host, std::string subject, bool changed = false) {
  json::Value::Object data{{"host", std::move(host)}, {"fingerprint", "AB:CD"}, {"subject", std::move(subject)}};
  if (changed) data["expected"] = "EF:01";
  return Envelope{4, false, std::move(data), "This computer doesn't trust the server."};
}

TEST(AskLoop, EachAskPromptsItsWayAndSendsAgain) {
  struct Case {
    std::string ask, prompt, variable;
  };
  for (const Case& c : {Case{"password", "Password: ", "NORVANE_PASSWORD"},
                        Case{"newPassword", "New password: ", "NORVANE_NEW_PASSWORD"},
                        Case{"currentPassword", "Your current password: ", "NORVANE_CURRENT_PASSWORD"}}) {
    ScriptedRunner runner({asking(c.ask), done()});
    ScriptedConsole console;
    console.answers = {"s3cret"};
    // The variable passed in must still be there on the second run, beside the one the prompt
    // added.
    const Envelope answer = ask_loop({"login", "@ann"}, Env{{"NORVANE_SERVER", "x"}}, runner.runner(), console);
    EXPECT_TRUE(answer.ok) << c.ask;
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(console.prompts, std::vector<std::string>{c.prompt});
    EXPECT_EQ(runner.calls[1].args, (std::vector<std::string>{"login", "@ann"}));
    EXPECT_EQ(runner.calls[1].env.at(c.variable), "s3cret");
    EXPECT_EQ(runner.calls[1].env.at("NORVANE_SERVER"), "x");
  }
}

TEST(AskLoop, ProjectNameIsAppendedEvenWhenEmpty) {
  // An empty line is an answer, so it is sent as an empty --confirm-name value, leaving it to the
  // command to judge the name.
  for (const std::string typed : {"Moon", ""}) {
    ScriptedRunner runner({asking("projectName"), done()});
    ScriptedConsole console;
    console.answers = {typed};
    ask_loop({"delproject", "Moon"}, {}, runner.runner(), console);
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[1].args, (std::vector<std::string>{"delproject", "Moon", "--confirm-name", typed}));
    EXPECT_EQ(console.prompts, std::vector<std::string>{"Type the project's name to delete it: "});
  }
}

TEST(AskLoop, ProjectNameStaysAnOptionAfterDashesOrWhenItLooksLikeOne) {
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    std::vector<std::string> sent;
  };
  // In the first two cases the option goes in before "--", since after it the parser would read it
  // as a name. "-x" is joined with "=" so that it isn't taken for an option; a lone "-" is one
  // character long and stays a separate word.
  const Case cases[] = {
      {{"delproject", "--", "Moon"}, "Moon", {"delproject", "--confirm-name", "Moon", "--", "Moon"}},
      {{"delproject", "--", "-x"}, "-x", {"delproject", "--confirm-name=-x", "--", "-x"}},
      {{"delproject", "Moon"}, "-", {"delproject", "Moon", "--confirm-name", "-"}},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner({asking("projectName"), done()});
    ScriptedConsole console;
    console.answers = {c.typed};
    ask_loop(c.args, {}, runner.runner(), console);
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[1].args, c.sent);
  }
}

// In each block the loop hands back the runner's own answer unchanged, so the caller still sees
// what was asked for.
TEST(AskLoop, NoAnswerOrNoTerminalPrintsTheAskingAnswer) {
  {
    ScriptedRunner runner({asking("password")});
    ScriptedConsole console;
    console.answers = {""};  // an empty secret
    const Envelope answer = ask_loop({"whoami"}, {}, runner.runner(), console);
    EXPECT_EQ(answer, asking("password"));
    EXPECT_EQ(runner.calls.size(), 1u);
  }
  {
    ScriptedRunner runner({asking("password")});
    ScriptedConsole console;
    console.tty = false;
    console.answers = {"never read"};
    EXPECT_EQ(ask_loop({"whoami"}, {}, runner.runner(), console), asking("password"));
    EXPECT_TRUE(console.prompts.empty());
  }
  {
    // An ask the loop has no prompt for is returned at once.
    ScriptedRunner runner({asking("somethingElse")});
    ScriptedConsole console;
    EXPECT_EQ(ask_loop({"whoami"}, {}, runner.runner(), console), asking("somethingElse"));
    EXPECT_TRUE(console.prompts.empty());
  }
}

// The run limit is tested at the top of the loop, after the fourth prompt has been answered. So
// four runs and four prompts happen, "d" is typed but never sent, and "e" is never read.
TEST(AskLoop, GivesUpAfterFourRuns) {
  ScriptedRunner runner({asking("password")});
  ScriptedConsole console;
  console.answers = {"a", "b", "c", "d", "e"};
  const Envelope answer = ask_loop({"whoami"}, {}, runner.runner(), console);
  EXPECT_EQ(answer, Envelope::failure(1, std::string(kGaveUp)));
  EXPECT_EQ(runner.calls.size(), 4u);
  EXPECT_EQ(console.prompts.size(), 4u);
}

TEST(AskLoop, UntrustedServerIsTrustedOnYesThenTheCommandRunsAgain) {
  ScriptedRunner runner({untrusted("https://https://studio.example", "CN=Studio"), done(), done()});
  ScriptedConsole console;
  console.answers = {"YeS"};
  const Envelope answer = ask_loop({"login", "@ann"}, Env{{"NORVANE_PASSWORD", "p"}}, runner.runner(), console);
  EXPECT_TRUE(answer.ok);
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[1].args,
            (std::vector<std::string>{"trust", "https://https://studio.example", "--fingerprint", "AB:CD"}));
  // The trust run gets an empty environment, so the password meant for the login isn't handed to
  // it.
  EXPECT_TRUE(runner.calls[1].env.empty());
  EXPECT_EQ(runner.calls[2].args, (std::vector<std::string>{"login", "@ann"}));
  EXPECT_EQ(console.shown,
            "This computer doesn't trust studio.example yet.\n  Fingerprint: AB:CD\n  Certificate: CN=Studio\n");
  EXPECT_EQ(console.prompts,
            std::vector<std::string>{"Is this the fingerprint the server printed when it started? Trust it? [y/N] "});
}

TEST(AskLoop, TrustNoticeCannotSteerTheTerminal) {
  ScriptedRunner runner({untrusted("https://evil\x1b]0;owned\x07", "CN=\x1b[2JStudio\xc2\x9b")});
  ScriptedConsole console;
  // Refusing is enough here, as the notice is written before the question is asked.
  console.answers = {"n"};
  ask_loop({"login"}, {}, runner.runner(), console);
  for (char c : console.shown) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte == 0x1b || byte == 0x07) << console.shown;
  }
  // U+009B is a control character that some terminals treat like ESC followed by "[". It is
  // searched for as its two UTF-8 bytes, because either byte alone can be part of ordinary text.
  EXPECT_EQ(console.shown.find("\xc2\x9b"), std::string::npos);
}

// A refusal returns the answer that led to the question; a trust command that fails returns its
// own answer instead, and the login isn't run again.
TEST(AskLoop, TrustRefusedOrFailedEndsTheLoop) {
  {
    ScriptedRunner runner({untrusted("https://s", "")});
    ScriptedConsole console;
    console.answers = {"nope"};
    EXPECT_EQ(ask_loop({"login"}, {}, runner.runner(), console), untrusted("https://s", ""));
    EXPECT_EQ(runner.calls.size(), 1u);
  }
  {
    const Envelope refused = Envelope::failure(2, "pinned");
    ScriptedRunner runner({untrusted("https://s", ""), refused});
    ScriptedConsole console;
    console.answers = {"y"};
    EXPECT_EQ(ask_loop({"login"}, {}, runner.runner(), console), refused);
  }
  {
    // A changed certificate asks nothing.
    ScriptedRunner runner({untrusted("https://s", "", true)});
    ScriptedConsole console;
    EXPECT_EQ(ask_loop({"login"}, {}, runner.runner(), console).code, 4);
    EXPECT_TRUE(console.prompts.empty());
  }
}

// The first word, the program's path, is left out as well. Only the exact word is dropped, so
// --no-daemon=x stays.
TEST(FrontHelpers, CommandArgumentsDropEveryExactNoDaemon) {
  EXPECT_EQ(command_arguments({"/bin/norvane", "--no-daemon", "status", "--no-daemon", "--no-daemon=x"}),
            (std::vector<std::string>{"status", "--no-daemon=x"}));
  EXPECT_EQ(command_arguments({"/bin/norvane", "--no-daemon", "status", "--no-daemon", "a.txt"}),
            (std::vector<std::string>{"status", "a.txt"}));
}

// After "--" every word is a name the user typed: a file called --no-daemon is kept, or
// `revert -f -- --no-daemon` would become `revert -f --` and throw away every change in the workspace.
TEST(FrontHelpers, CommandArgumentsKeepANoDaemonNamedAfterTheEndOfOptions) {
  struct Case {
    std::vector<std::string> args, run;
  };
  // The second case has the word on both sides of "--": the first is dropped and the second kept.
  // In the third, only the first "--" ends the options and the next one is already a name.
  const Case cases[] = {
      {{"/bin/norvane", "revert", "-f", "--", "--no-daemon"}, {"revert", "-f", "--", "--no-daemon"}},
      {{"/bin/norvane", "--no-daemon", "add", "--", "--no-daemon", "a.txt"}, {"add", "--", "--no-daemon", "a.txt"}},
      {{"/bin/norvane", "addproject", "--", "--", "--no-daemon"}, {"addproject", "--", "--", "--no-daemon"}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_arguments(c.args), c.run) << c.args.back();
}

// A word --no-daemon that is the value of an option is the user's text, not the option: dropped, it left
// `submit -m --no-daemon a.txt` as `submit -m a.txt`, which submitted every change in the workspace with
// the description "a.txt".
TEST(FrontHelpers, CommandArgumentsKeepANoDaemonGivenAsAValue) {
  struct Case {
    std::vector<std::string> args, run;
  };
  // The last case has the word twice in a row: the first is the value of -m and stays, the second
  // is the option and goes. Comparing text alone couldn't tell them apart; the positions the
  // parser reports do.
  const Case cases[] = {
      {{"/bin/norvane", "submit", "-m", "--no-daemon", "a.txt"}, {"submit", "-m", "--no-daemon", "a.txt"}},
      {{"/bin/norvane", "--no-daemon", "submit", "--message", "--no-daemon", "a.txt"},
       {"submit", "--message", "--no-daemon", "a.txt"}},
      {{"/bin/norvane", "submit", "-m", "--no-daemon", "--no-daemon", "a.txt"},
       {"submit", "-m", "--no-daemon", "a.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_arguments(c.args), c.run) << c.args[2];
}

TEST(FrontHelpers, TypedPasswordTravelsInTheEnvironment) {
  ScriptedConsole console;
  std::vector<std::string> args{"--json", "adduser", "@bo", "hunter2"};
  // The old value is there to show that a typed password replaces one already in the environment.
  Env env{{"NORVANE_NEW_PASSWORD", "old"}};
  take_password(args, env, console);
  EXPECT_EQ(args, (std::vector<std::string>{"--json", "adduser", "@bo"}));
  EXPECT_EQ(env.at("NORVANE_NEW_PASSWORD"), "hunter2");
  // The warning must name the variable that can be used instead of typing the password.
  EXPECT_NE(console.shown.find("NORVANE_NEW_PASSWORD"), std::string::npos);

  // Without a typed password, neither the arguments nor the environment may change; an added empty
  // variable would fail here.
  std::vector<std::string> plain{"adduser", "@bo"};
  Env untouched;
  take_password(plain, untouched, console);
  EXPECT_EQ(plain, (std::vector<std::string>{"adduser", "@bo"}));
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace norvane::front
