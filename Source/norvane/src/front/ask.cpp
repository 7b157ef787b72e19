#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"
#include "cli/parser.h"
#include "cli/password.h"
#include "front/front.h"
#include "platform/console.h"
#include "render/render.h"

namespace norvane::front {
namespace {

constexpr int kMostRuns = 4;

const json::Value* member(const json::Value& data, std::string_view key) {
  const json::Value::Object* object = data.if_object();
  if (object == nullptr) return nullptr;
  const auto found = object->find(std::string(key));
  return found == object->end() ? nullptr : &found->second;
}

std::optional<std::string> text_member(const json::Value& data, std::string_view key) {
  const json::Value* value = member(data, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return *value->if_string();
}

bool is_yes(std::string_view answer) {
  std::string lower;
  for (char c : answer) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "y" || lower == "yes";
}

// An answer about a server whose certificate isn't trusted yet (not one whose certificate changed).
bool untrusted_server(const Envelope& answer) {
  if (answer.code != 4 || !text_member(answer.data, "fingerprint")) return false;
  const json::Value* expected = member(answer.data, "expected");
  return expected == nullptr || expected->is_null();
}

class Terminal final : public Console {
 public:
  bool interactive() override { return platform::stdin_is_terminal(); }

  std::optional<std::string> line(std::string_view prompt) override {
    notice(prompt);
    std::string text;
    if (!std::getline(std::cin, text)) {
      // The end of input is an empty answer; a failed read is none.
      if (std::cin.eof()) return std::string();
      return std::nullopt;
    }
    if (!cli::is_valid_utf8(text)) return std::nullopt;
    return store::trim_space(text);
  }

  std::optional<std::string> secret(std::string_view prompt) override {
    auto text = platform::read_secret(prompt);
    // Bytes that are not UTF-8 (a terminal in another encoding) are no answer, as for a line: sent on,
    // they would make a request line the service cannot read, and it would drop the connection.
    if (!text || text->empty() || !cli::is_valid_utf8(*text)) return std::nullopt;
    return text;
  }

  void notice(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

Console& terminal() {
  static Terminal console;
  return console;
}

Env passed_variables() {
  Env env;
  for (std::string_view name : PASSED_VARIABLES) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && cli::is_valid_utf8(value)) env[std::string(name)] = value;
  }
  return env;
}

std::vector<std::string> command_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Only the option itself is left out, where the parser took it as the option: a word --no-daemon that
  // is an option's value (a description given with -m) or a name after the end of options stays.
  if (auto matches = cli::match(cli::command_definition(), args)) {
    const cli::ArgMatch* flag = matches->find("no_daemon");
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (flag == nullptr || std::ranges::find(flag->indices, i) == flag->indices.end()) out.push_back(args[i]);
    }
    return out;
  }
  // Past the end of options ("--") the word is a name, kept as typed.
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") options_ended = true;
    if (options_ended || args[i] != "--no-daemon") out.push_back(args[i]);
  }
  return out;
}

void take_password(std::vector<std::string>& args, Env& env, Console& console) {
  cli::PasswordArgument taken = cli::take_password_argument(args);
  if (!taken.password) return;
  args = std::move(taken.args);
  env["NORVANE_NEW_PASSWORD"] = std::move(*taken.password);
  if (taken.warning) console.notice(*taken.warning + "\n");
}

namespace {

// The typed name as the value of --confirm-name: before the end of options ("--") when the line has one,
// where it would be read as one more name, and joined with "=" when it looks like an option itself.
void add_confirm_name(std::vector<std::string>& args, std::string typed) {
  std::vector<std::string> added;
  if (typed.size() > 1 && typed.front() == '-')
    added.push_back("--confirm-name=" + typed);
  else
    added = {"--confirm-name", std::move(typed)};
  args.insert(std::find(args.begin(), args.end(), "--"), added.begin(), added.end());
}

}  // namespace

Envelope ask_loop(std::vector<std::string> args, Env env, const Runner& runner, Console& console) {
  const bool interactive = console.interactive();
  int runs = 0;
  for (;;) {
    if (runs == kMostRuns) return Envelope::failure(1, std::string(kGaveUp));
    ++runs;
    Envelope answer = runner(args, env);
    if (answer.ok || !interactive) return answer;

    if (auto ask = text_member(answer.data, "ask")) {
      struct Secret {
        std::string_view ask, prompt, variable;
      };
      static constexpr Secret kSecrets[] = {
          {"password", "Password: ", "NORVANE_PASSWORD"},
          {"newPassword", "New password: ", "NORVANE_NEW_PASSWORD"},
          {"currentPassword", "Your current password: ", "NORVANE_CURRENT_PASSWORD"},
      };
      bool asked = false;
      for (const Secret& s : kSecrets) {
        if (*ask != s.ask) continue;
        auto typed = console.secret(s.prompt);
        if (!typed) return answer;
        env[std::string(s.variable)] = std::move(*typed);
        asked = true;
      }
      if (asked) continue;
      if (*ask == "projectName") {
        auto typed = console.line("Type the project's name to delete it: ");
        if (!typed) return answer;
        add_confirm_name(args, std::move(*typed));
        continue;
      }
      return answer;
    }

    if (!untrusted_server(answer)) return answer;
    const std::string host = text_member(answer.data, "host").value_or("");
    std::string_view shown = host;
    while (shown.starts_with("https://")) shown.remove_prefix(8);
    const std::string fingerprint = *text_member(answer.data, "fingerprint");
    const std::string subject = text_member(answer.data, "subject").value_or("");
    // Everything here came from the server: nothing it sends may steer the terminal.
    console.notice("This computer doesn't trust " + render::terminal_safe(shown) + " yet.\n  Fingerprint: " +
                   render::terminal_safe(fingerprint) + "\n  Certificate: " + render::terminal_safe(subject) + "\n");
    auto reply = console.line("Is this the fingerprint the server printed when it started? Trust it? [y/N] ");
    if (!reply || !is_yes(*reply)) return answer;
    Envelope trusted = runner({"trust", host, "--fingerprint", fingerprint}, Env{});
    if (!trusted.ok) return trusted;
  }
}

}  // namespace norvane::front
