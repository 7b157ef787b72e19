/*
 * Turns a refused command line into the sentence the user reads. render_parse_error sends an
 * unknown command word to suggest_command; for the other kinds it joins the text from sentence to
 * a pointer at the --help of the command that command_prefix finds in the typed arguments.
 * suggest_command tries the synonym table first and then closest_command, which ranks visible
 * commands by edit_distance. Nothing is kept between calls: the result depends on the error, the
 * arguments and the command definition.
 */
#include "cli/usage_error.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

#include "cli/cli.h"

namespace norvane::cli {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the pattern isn't
// replaced again. The pattern must not be empty, since an empty one matches at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string erase_all(std::string text, std::string_view what) {
  return replace_all(std::move(text), what, "");
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // An ill-formed sequence counts as one character, made from its first byte: 0xC3 gives 0xDCC3.
    // Well-formed UTF-8 can't decode to that surrogate range, so a broken byte never equals a real
    // character.
    out.push_back(c < 0 ? static_cast<char32_t>(0xDC00 + bytes[start]) : static_cast<char32_t>(c));
  }
  return out;
}

// The first character upper-cased by the full Unicode mapping (which may give several characters).
std::string upper_first(const std::string& text) {
  if (text.empty()) return text;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t end = 0;
  UChar32 c;
  U8_NEXT(bytes, end, static_cast<std::int32_t>(text.size()), c);
  if (c < 0) return text;
  UChar in[2];
  std::int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_len = u_strToUpper(upper, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) return text;
  char out[32];
  std::int32_t out_len = 0;
  u_strToUTF8(out, sizeof out, &out_len, upper, upper_len, &status);
  if (U_FAILURE(status)) return text;
  // `end` is the byte length of the first character, so the rest is appended untouched: "ß first"
  // loses two bytes and becomes "SS first".
  return std::string(out, static_cast<std::size_t>(out_len)) + text.substr(static_cast<std::size_t>(end));
}

// Whether `word` is a global option of the top level that takes its value from the next word.
bool takes_next_word(const CommandDef& definition, std::string_view word) {
  for (const ArgDef& arg : definition.args) {
    if (arg.form != ArgForm::Option) continue;
    // The sizes must match exactly, so "--project=log" doesn't count: it carries its value itself
    // and the next word is free to be the command.
    if (!arg.long_name.empty() && word.size() == arg.long_name.size() + 2 && word.starts_with("--") &&
        word.substr(2) == arg.long_name)
      return true;
    if (arg.short_name != 0 && word.size() == 2 && word[0] == '-' && word[1] == arg.short_name) return true;
  }
  return false;
}

// "norvane" and the first word naming a top-level command, exactly as typed. The value of an option
// before the command names no command, even when it reads like one (-p log status).
std::string command_prefix(const std::vector<std::string>& args) {
  const CommandDef definition = command_definition();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (takes_next_word(definition, arg)) {
      // Steps over the value; when the option is the last word, the index passes the end and the
      // loop stops.
      ++i;
      continue;
    }
    if (!arg.empty() && arg.front() == '-') continue;
    if (definition.find_subcommand(arg) != nullptr) return std::string(kProgramName) + " " + arg;
  }
  return std::string(kProgramName);
}

// Drops the repeated "error: " prefixes before upper-casing, and the trailing dots before adding
// one, so "error: error: trailing dots..." becomes "Trailing dots." and an empty rendering becomes
// ".".
std::string other_kind_sentence(const std::string& rendering) {
  std::string line = rendering.substr(0, rendering.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  while (line.starts_with("error: ")) line.erase(0, 7);
  line = upper_first(line);
  while (line.ends_with('.')) line.pop_back();
  return line + ".";
}

std::string sentence(const UsageError& e, const std::string& prefix) {
  const std::string argument = join(e.argument, ", ");
  const std::string label = argument_label(argument);
  switch (e.kind) {
    case ErrorKind::InvalidValue:
      // With no list of valid values to offer, the sentence says that the value is missing.
      if (e.valid_values.empty()) return label + " needs a value.";
      return e.value + " isn't a valid " + label + "; it can be " +
             replace_all(join(e.valid_values, ", "), ", ", " or ") + ".";
    case ErrorKind::UnknownArgument:
      if (argument.starts_with('-')) return "'" + prefix + "' has no option " + argument + ".";
      return "'" + prefix + "' doesn't take " + argument + ".";
    case ErrorKind::ValueValidation:
      return label + " needs a whole number, not " + e.value + ".";
    case ErrorKind::TooManyValues:
    case ErrorKind::WrongNumberOfValues:
      // "--ca=yes" names the surplus value "yes", while "-f=" has an empty one and names the
      // option instead.
      return "'" + prefix + "' doesn't take " + (e.value.empty() ? argument : e.value) + ".";
    case ErrorKind::ArgumentConflict:
      return label + " can't be used with " + argument_label(join(e.prior, ", ")) + ".";
    case ErrorKind::MissingRequiredArgument:
      // Brackets are erased here without argument_label, which would cut a list starting with an
      // option at its first space. "<HOST:PORT>, <CODE>" becomes "HOST:PORT and CODE".
      return "'" + prefix + "' needs " + replace_all(erase_all(erase_all(argument, "<"), ">"), ", ", " and ") + ".";
    default:
      return other_kind_sentence(e.rendering);
  }
}

std::string lower_ascii(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a word already in lower case, as the table is. Synonyms win over spelling: "lock" gives
// "checkout" although "locks" is one edit away.
std::optional<std::string> suggested_command(const std::string& lowered) {
  for (const auto& [synonym, command] : COMMAND_SYNONYMS) {
    if (synonym == lowered) return std::string(command);
  }
  auto close = closest_command(command_definition().subcommands, lowered);
  if (!close) return std::nullopt;
  return std::move(close->name);
}

}  // namespace

std::string render_parse_error(const UsageError& error, const std::vector<std::string>& args) {
  // Returns early because suggest_command ends with its own pointer to the general help.
  if (error.kind == ErrorKind::InvalidSubcommand) return suggest_command(error.word);
  const std::string prefix = command_prefix(args);
  return sentence(error, prefix) + " Run '" + prefix + " --help' to see how to use it.";
}

std::string suggest_command(std::string_view word) {
  const std::string lowered = lower_ascii(word);
  if (lowered == "diff") {
    return "Norvane has no diff; to compare with an earlier version, save it with 'norvane print FILE -r REVISION -o "
           "OLD-COPY'.";
  }
  const std::string typed(word);
  if (auto command = suggested_command(lowered)) {
    return "There's no command called '" + typed + "'. Did you mean 'norvane " + *command +
           "'? Run 'norvane --help' to see them all.";
  }
  return "There's no command called '" + typed + "'. Run 'norvane --help' to see them all.";
}

std::optional<CloseCommand> closest_command(const std::vector<CommandDef>& subcommands, std::string_view word) {
  std::optional<CloseCommand> best;
  for (const CommandDef& cmd : subcommands) {
    if (cmd.hidden) continue;
    const std::size_t distance = edit_distance(word, cmd.name);
    // The second test stops a short name from matching a word that shares nothing with it: "y" is
    // one edit from "x", but "x" has only one character.
    if (distance > 2 || distance >= scalars(cmd.name).size()) continue;
    if (!best || distance < best->distance || (distance == best->distance && cmd.name < best->name)) {
      best = CloseCommand{cmd.name, distance};
    }
  }
  return best;
}

std::string argument_label(std::string_view display) {
  std::string label = erase_all(erase_all(erase_all(std::string(display), "<"), ">"), "...");
  // Runs after the brackets are gone, so "--limit <N>" is "--limit N" by now and is cut at the
  // space. Without "=" or a space the whole label stays.
  if (label.starts_with('-')) label = label.substr(0, label.find_first_of("= "));
  return label;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = scalars(a);
  const std::u32string y = scalars(b);
  // One row of the table is enough: after round i, row[j] is the distance between the first i
  // characters of x and the first j of y.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs the old value as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace norvane::cli
