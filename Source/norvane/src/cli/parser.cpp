/*
 * Turns an argument list into nested matches for a tree of command definitions, or into a
 * UsageError that carries finished text. A Matcher walks the words left to right, moving down to a
 * subcommand when a plain word names one and recording options and positionals at the level that
 * declares them. Rules that span several arguments, such as conflicts and missing requirements,
 * are checked once the words run out. Help and version requests leave by the same error path as
 * refusals, so the caller tells them apart by kind. The rendering helpers share one usage line
 * between help pages and error messages.
 */
#include "cli/parser.h"

#include <algorithm>

namespace norvane::cli {

namespace {

constexpr std::string_view kHelpSummary = "Show this help";

// A lone "-" has size 1 and so counts as a plain word, usable as a value or positional. "--" and
// "-5" both count as options here.
bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// Bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Shows optional positionals in square brackets, for example "[FILE]..." for one that is optional
// and repeatable. display_form uses angle brackets in both cases.
std::string positional_form(const ArgDef& arg) {
  std::string text = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
  if (arg.multiple) text += "...";
  return text;
}

std::string usage_line(const std::vector<const CommandDef*>& path, std::string_view program) {
  std::string line(program);
  // Starts at 1 because the root command is shown as the program name, not by its own name.
  for (std::size_t i = 1; i < path.size(); ++i) line += " " + path[i]->name;
  line += " [OPTIONS]";
  const CommandDef& cmd = *path.back();
  for (const ArgDef& arg : cmd.args) {
    if (arg.form == ArgForm::Positional && !arg.hidden) line += " " + positional_form(arg);
  }
  if (!cmd.subcommands.empty()) line += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return line;
}

std::string option_left(const ArgDef& arg) {
  std::string left;
  if (arg.short_name != 0) {
    left = std::string("-") + arg.short_name;
    if (!arg.long_name.empty()) left += ", ";
  } else {
    // Four blanks take the place of "-x, ", so long names line up whether or not a short one
    // exists.
    left = "    ";
  }
  if (!arg.long_name.empty()) left += "--" + arg.long_name;
  if (arg.form == ArgForm::Option) left += " <" + arg.value_name + ">";
  return left;
}

std::string arg_help(const ArgDef& arg) {
  std::string help = arg.help;
  if (!arg.possible_values.empty()) {
    std::string joined;
    for (const std::string& v : arg.possible_values) joined += (joined.empty() ? "" : ", ") + v;
    help += (help.empty() ? "" : " ") + std::string("[possible values: ") + joined + "]";
  }
  return help;
}

struct Section {
  std::string heading;
  std::vector<std::pair<std::string, std::string>> rows;  // left column, summary
};

// Lays out the non-empty sections with one summary column shared by them all. The width is the
// longest left cell in bytes: with a longest cell of 10, a cell of 4 gets 10 - 4 + 2 = 8 blanks
// before its summary. A row without a summary gets no trailing blanks.
std::string render_sections(const std::vector<Section>& sections) {
  std::size_t width = 0;
  for (const Section& s : sections) {
    for (const auto& row : s.rows) width = std::max(width, row.first.size());
  }
  std::string out;
  for (const Section& s : sections) {
    if (s.rows.empty()) continue;
    if (!out.empty()) out += "\n";
    out += s.heading + ":\n";
    for (const auto& [left, summary] : s.rows) {
      out += "  " + left;
      if (!summary.empty()) out += std::string(width - left.size() + 2, ' ') + summary;
      out += "\n";
    }
  }
  return out;
}

UsageError make(ErrorKind kind, std::vector<std::string> argument, std::string value = {}) {
  UsageError e(kind);
  e.argument = std::move(argument);
  e.value = std::move(value);
  return e;
}

UsageError conflict(const std::string& argument, const std::string& prior) {
  UsageError e = make(ErrorKind::ArgumentConflict, {argument});
  e.prior = {prior};
  return e;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again and the loop ends. The pattern must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One run of the matcher over one argument list.
class Matcher {
 public:
  // The first word is the program name, used for usage and version text; an empty list gives an
  // empty name. The root is entered at word index 0, as if the program name were its command word.
  // The matcher keeps a reference to the list and pointers into the definitions, so both must
  // outlive it.
  Matcher(const CommandDef& root, const std::vector<std::string>& args) : args_(args) {
    program_ = args.empty() ? std::string() : args.front();
    descend(root, 0);
  }

  // Meant to be called once, since it moves the collected levels into the result.
  std::expected<Matches, UsageError> run() {
    // The words after the program name are checked before matching starts, so bad bytes late in
    // the list win over an earlier "--help". Later steps can then cut words at character
    // boundaries.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      if (!is_valid_utf8(args_[i])) {
        return std::unexpected(
            error(UsageError(ErrorKind::InvalidUtf8), "error: invalid UTF-8 was detected in one or more arguments"));
      }
    }
    for (index_ = 1; index_ < args_.size(); ++index_) {
      const std::string& word = args_[index_];
      std::optional<UsageError> error;
      // This test must come before the next one, because "--" also starts with "--". From here on
      // every word is taken by plain_word, even one that begins with a hyphen.
      if (!after_dashes_ && word == "--") {
        after_dashes_ = true;
      } else if (!after_dashes_ && word.starts_with("--")) {
        error = long_option(word);
      } else if (!after_dashes_ && looks_like_option(word)) {
        error = short_options(word);
      } else {
        error = plain_word(word);
      }
      if (error) return std::unexpected(std::move(*error));
    }
    if (auto error = finish()) return std::unexpected(std::move(*error));
    // Folds the levels from the deepest up, because a level must already own its child when it is
    // moved into its parent. With three levels, 2 goes into 1, then 1 into 0.
    for (std::size_t k = levels_.size() - 1; k > 0; --k) {
      levels_[k - 1].subcommand = path_[k]->name;
      levels_[k - 1].sub = std::make_shared<const Matches>(std::move(levels_[k]));
    }
    return std::move(levels_.front());
  }

 private:
  // An argument definition together with the index in levels_ where its matches are stored.
  struct Known {
    const ArgDef* def = nullptr;
    std::size_t level = 0;
  };

  const CommandDef& current() const { return *path_.back(); }

  // Enters a command. path_ and levels_ grow together, so the same index names a command and its
  // matches. Positional counting starts afresh, and the command's globals are remembered with this
  // level, so one given further down is still stored where it was declared.
  void descend(const CommandDef& cmd, std::size_t word_index) {
    path_.push_back(&cmd);
    levels_.emplace_back();
    next_positional_ = 0;
    command_word_ = word_index;
    for (const ArgDef& arg : cmd.args) {
      if (arg.global) globals_.push_back({&arg, levels_.size() - 1});
    }
  }

  template <class Pred>
  std::optional<Known> lookup(Pred pred) const {
    for (const ArgDef& arg : current().args) {
      if (arg.form != ArgForm::Positional && pred(arg)) return Known{&arg, levels_.size() - 1};
    }
    for (const Known& g : globals_) {
      if (pred(*g.def)) return g;
    }
    return std::nullopt;
  }

  // Renders help for the command reached so far: a help option before a subcommand word describes
  // the outer command, one after it the inner.
  UsageError help_request(ErrorKind kind = ErrorKind::DisplayHelp) const {
    return UsageError(kind, render_help(path_, program_));
  }

  // The refusal with the engine's own text: its first line, then the usage of the command reached.
  UsageError error(UsageError e, std::string first_line) const {
    e.rendering = std::move(first_line) + "\n\nUsage: " + usage_line(path_, program_) +
                  "\n\nFor more information, try '--help'.\n";
    return e;
  }

  std::optional<UsageError> long_option(const std::string& word) {
    const std::size_t eq = word.find('=');
    // For "--name=val", eq is 6 and the name is the 4 characters from position 2. "--name=" yields
    // an empty inline value, which differs from having none and stops the next word from being
    // taken.
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = word.substr(eq + 1);
    // The built-in names are tested before the declared ones. With an inline value, as in
    // "--help=x", they are looked up like other options.
    if (!inline_value && name == "help") return help_request();
    if (!inline_value && name == "version" && !current().version.empty()) return version_request();
    auto known = lookup([&](const ArgDef& a) { return !a.long_name.empty() && a.long_name == name; });
    if (!known) return unknown(word);
    if (known->def->form == ArgForm::Flag) {
      if (inline_value) return unexpected_value(*known->def, *inline_value);
      return record(*known, std::nullopt);
    }
    return option_value(*known, inline_value);
  }

  // Reads a cluster letter by letter. Flags are recorded and the loop goes on; the first option
  // that takes a value claims the rest of the word, so "-vofile" with flag v and option o gives o
  // the value "file". Help, version or an error ends the walk at the letter where it occurs.
  std::optional<UsageError> short_options(const std::string& word) {
    for (std::size_t j = 1; j < word.size();) {
      const char letter = word[j];
      if (letter == 'h') return help_request();
      if (letter == 'V' && !current().version.empty()) return version_request();
      auto known = lookup([&](const ArgDef& a) { return a.short_name != 0 && a.short_name == letter; });
      if (!known) {
        // Reports a whole character, not its first byte, when the letter is not ASCII.
        const std::size_t len = sequence_length(static_cast<unsigned char>(letter));
        return unknown("-" + word.substr(j, len));
      }
      if (known->def->form == ArgForm::Flag) {
        // "-f=x" gives the flag a value, refused as one given to a long flag ("--ca=x") is.
        if (j + 1 < word.size() && word[j + 1] == '=') return unexpected_value(*known->def, word.substr(j + 2));
        if (auto e = record(*known, std::nullopt)) return e;
        ++j;
        continue;
      }
      if (j + 1 < word.size()) {
        std::string rest = word.substr(j + 1);
        // One "=" is dropped, so "-o=x" gives "x", "-o==x" gives "=x" and "-o=" gives an empty
        // value.
        if (rest.starts_with('=')) rest.erase(0, 1);
        return option_value(*known, rest);
      }
      return option_value(*known, std::nullopt);
    }
    return std::nullopt;
  }

  std::optional<UsageError> option_value(const Known& known, std::optional<std::string> value) {
    if (!value) {
      // The next word is refused as a value if it looks like an option, unless the definition
      // permits hyphens; then even "--" is taken as the value.
      const bool available =
          index_ + 1 < args_.size() && (known.def->hyphen_values || !looks_like_option(args_[index_ + 1]));
      if (!available) {
        return error(make(ErrorKind::InvalidValue, {display_form(*known.def)}),
                     "error: a value is required for '" + display_form(*known.def) + "' but none was supplied");
      }
      // Advancing index_ keeps run() from reading the value again as a word of its own. It also
      // means the recorded position is that of the value, not of the option.
      value = args_[++index_];
    }
    return record(known, std::move(value));
  }

  std::optional<UsageError> plain_word(const std::string& word) {
    const CommandDef& cmd = current();
    // Until "--" is seen, a command with subcommands reads plain words as command words, so its
    // own positionals can be filled only after "--".
    if (!after_dashes_ && !cmd.subcommands.empty()) {
      if (word == "help") return help_command();
      const CommandDef* sub = cmd.find_subcommand(word);
      if (sub == nullptr) return invalid_subcommand(word);
      descend(*sub, index_);
      return std::nullopt;
    }
    std::vector<const ArgDef*> slots;
    for (const ArgDef& arg : cmd.args) {
      if (arg.form == ArgForm::Positional) slots.push_back(&arg);
    }
    if (next_positional_ >= slots.size()) return unknown(word);
    const ArgDef* slot = slots[next_positional_];
    // A repeatable positional keeps its slot and takes the remaining plain words, so one declared
    // after it is not reached.
    if (!slot->multiple) ++next_positional_;
    return record({slot, levels_.size() - 1}, word);
  }

  // `help` followed by command words: the help of the command they name below the one reached.
  std::optional<UsageError> help_command() {
    // Works on a copy of the path, since the words name what to describe and do not enter a
    // command. The walk stops at the first word that looks like an option, and the rest is
    // ignored.
    std::vector<const CommandDef*> target = path_;
    for (std::size_t i = index_ + 1; i < args_.size() && !looks_like_option(args_[i]); ++i) {
      const CommandDef* sub = target.back()->find_subcommand(args_[i]);
      if (sub == nullptr) return invalid_subcommand(args_[i]);
      target.push_back(sub);
    }
    return UsageError(ErrorKind::DisplayHelp, render_help(target, program_));
  }

  UsageError unexpected_value(const ArgDef& flag, const std::string& value) const {
    return error(
        make(ErrorKind::TooManyValues, {display_form(flag)}, value),
        "error: unexpected value '" + value + "' for '" + display_form(flag) + "' found; no more were expected");
  }

  UsageError invalid_subcommand(const std::string& word) const {
    UsageError e(ErrorKind::InvalidSubcommand);
    e.word = word;
    return error(std::move(e), "error: unrecognized subcommand '" + word + "'");
  }

  UsageError unknown(const std::string& word) const {
    return error(make(ErrorKind::UnknownArgument, {word}), "error: unexpected argument '" + word + "' found");
  }

  UsageError version_request() const {
    return UsageError(ErrorKind::DisplayVersion, program_ + " " + current().version + "\n");
  }

  // Stores one occurrence at the level that declares the argument, after the checks on repeats,
  // numbers and permitted values. Position and value are added only once these pass.
  std::optional<UsageError> record(const Known& known, std::optional<std::string> value) {
    const ArgDef& def = *known.def;
    ArgMatch& m = levels_[known.level].args[def.id];
    const std::string form = display_form(def);
    if (!m.indices.empty() && !def.multiple) {
      // A global given again below the command level it was given at says the same thing once more; with
      // another value it is a conflict.
      if (def.global && m.indices.back() < command_word_ &&
          (m.values.empty() ? !value : value && m.values.back() == *value)) {
        m.indices.push_back(index_);
        return std::nullopt;
      }
      return error(conflict(form, form), "error: the argument '" + form + "' cannot be used multiple times");
    }
    if (value && def.whole_number) {
      auto number = parse_whole_number(*value);
      if (!number) {
        return error(make(ErrorKind::ValueValidation, {form}, *value),
                     "error: invalid value '" + *value + "' for '" + form + "': not a whole number");
      }
      // With a repeatable argument the last number stays here, while the texts are all kept in
      // values.
      m.number = number;
    }
    if (value && !def.possible_values.empty() &&
        std::ranges::find(def.possible_values, *value) == def.possible_values.end()) {
      std::string joined;
      for (const std::string& v : def.possible_values) joined += (joined.empty() ? "" : ", ") + v;
      UsageError e = make(ErrorKind::InvalidValue, {form}, *value);
      e.valid_values = def.possible_values;
      return error(std::move(e),
                   "error: invalid value '" + *value + "' for '" + form + "'\n  [possible values: " + joined + "]");
    }
    m.indices.push_back(index_);
    if (value) m.values.push_back(std::move(*value));
    return std::nullopt;
  }

  // Checks what can be judged only after the last word, in the order subcommand, conflicts,
  // missing arguments. The first failing group decides the error.
  std::optional<UsageError> finish() {
    const CommandDef& cmd = current();
    if (!cmd.subcommands.empty() && cmd.subcommand_required) {
      // If nothing follows the command word, the full help is given. "prog" alone has 0 + 1 >= 1
      // and gets help; "prog --verbose" has 1 >= 2 false and gets the short error.
      if (command_word_ + 1 >= args_.size()) return help_request(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
      return error(UsageError(ErrorKind::MissingSubcommand),
                   "error: a subcommand is required but one was not provided");
    }
    for (std::size_t level = 0; level < path_.size(); ++level) {
      const Matches& m = levels_[level];
      for (const auto& [a, b] : path_[level]->conflicts) {
        const ArgMatch* first = m.find(a);
        const ArgMatch* second = m.find(b);
        if (first == nullptr || second == nullptr) continue;
        const ArgDef* later = path_[level]->find_arg(b);
        const ArgDef* earlier = path_[level]->find_arg(a);
        // Blames the argument that came second by first position. With b at 2 and a at 4 the two
        // are swapped, so a is reported as clashing with b. Two flags in one cluster share a
        // position and are not swapped, so b counts as the later.
        if (first->indices.front() > second->indices.front()) std::swap(later, earlier);
        const std::string later_form = display_form(*later);
        const std::string earlier_form = display_form(*earlier);
        return error(conflict(later_form, earlier_form),
                     "error: the argument '" + later_form + "' cannot be used with '" + earlier_form + "'");
      }
    }
    // Gathers the gaps of all levels, outermost first, so the user sees them in one message. The
    // second id of a needs pair must be declared on the same command, because its definition is
    // looked up for display.
    std::vector<std::string> missing;
    for (std::size_t level = 0; level < path_.size(); ++level) {
      const Matches& m = levels_[level];
      for (const ArgDef& arg : path_[level]->args) {
        if (arg.required && !m.flag(arg.id)) missing.push_back(display_form(arg));
      }
      for (const auto& [id, needed] : path_[level]->needs) {
        if (m.flag(id) && !m.flag(needed)) missing.push_back(display_form(*path_[level]->find_arg(needed)));
      }
    }
    if (!missing.empty()) {
      std::string lines;
      for (const std::string& form : missing) lines += "\n  " + form;
      return error(make(ErrorKind::MissingRequiredArgument, missing),
                   "error: the following required arguments were not provided:" + lines);
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::string program_;
  std::vector<const CommandDef*> path_;
  std::vector<Matches> levels_;
  std::vector<Known> globals_;
  std::size_t index_ = 0;
  std::size_t next_positional_ = 0;
  std::size_t command_word_ = 0;
  bool after_dashes_ = false;
};

}  // namespace

// Returns a pointer into this command's own list, valid as long as that list is unchanged. Null
// means no name or alias matches.
const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const CommandDef& sub : subcommands) {
    if (sub.name == word || std::ranges::find(sub.aliases, word) != sub.aliases.end()) return &sub;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const ArgDef& arg : args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

const ArgMatch* Matches::find(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}

// Gives the first value. A flag that was given has no values, so the result is empty just as for
// an absent argument; use find to tell the two apart.
std::optional<std::string> Matches::value(std::string_view id) const {
  const ArgMatch* m = find(id);
  if (m == nullptr || m->values.empty()) return std::nullopt;
  return m->values.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const ArgMatch* m = find(id);
  return m == nullptr ? std::vector<std::string>{} : m->values;
}

std::optional<std::uint64_t> Matches::number(std::string_view id) const {
  const ArgMatch* m = find(id);
  return m == nullptr ? std::nullopt : m->number;
}

std::expected<Matches, UsageError> match(const CommandDef& root, const std::vector<std::string>& args) {
  return Matcher(root, args).run();
}

// The name used for an argument in messages and error fields. The long name is preferred, and the
// short one is used if there is no long one.
std::string display_form(const ArgDef& arg) {
  if (arg.form == ArgForm::Positional) return "<" + arg.value_name + ">" + (arg.multiple ? "..." : "");
  std::string form = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
  if (arg.form == ArgForm::Option) form += " <" + arg.value_name + ">";
  return form;
}

// Describes the last command of the path, which must not be empty. A fixed text replaces the
// generated layout entirely, apart from its placeholders.
std::string render_help(const std::vector<const CommandDef*>& path, std::string_view program) {
  const CommandDef& cmd = *path.back();
  const std::string usage = usage_line(path, program);
  if (!cmd.fixed_help.empty()) {
    std::string text = cmd.fixed_help;
    // The about text goes in first, so usage placeholders inside it are filled in by the next two
    // calls.
    replace_all(text, "{about}", cmd.about);
    replace_all(text, "{usage-heading}", "Usage:");
    replace_all(text, "{usage}", usage);
    return text;
  }
  Section commands{"Commands", {}};
  for (const CommandDef& sub : cmd.subcommands) {
    if (!sub.hidden) commands.rows.emplace_back(sub.name, sub.about);
  }
  Section arguments{"Arguments", {}};
  Section options{"Options", {}};
  for (const ArgDef& arg : cmd.args) {
    if (arg.hidden) continue;
    if (arg.form == ArgForm::Positional) {
      arguments.rows.emplace_back(positional_form(arg), arg_help(arg));
    } else {
      options.rows.emplace_back(option_left(arg), arg_help(arg));
    }
  }
  options.rows.emplace_back("-h, --help", kHelpSummary);
  Section globals{"Global options", {}};
  // Stops before the last command, whose own globals are already listed under its options.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    for (const ArgDef& arg : path[i]->args) {
      if (arg.global && !arg.hidden) globals.rows.emplace_back(option_left(arg), arg_help(arg));
    }
  }
  std::string out = cmd.about.empty() ? std::string() : cmd.about + "\n\n";
  out += "Usage: " + usage + "\n\n";
  out += render_sections({commands, arguments, options, globals});
  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help + "\n";
  return out;
}

// Reads decimal digits after at most one "+". Empty text, "+" alone, a minus sign and values
// beyond 64 bits give no result; leading zeros are accepted.
std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. For 18446744073709551615 the last digit
    // 5 meets the limit 1844674407370955161 exactly and passes; a last digit of 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Decodes each sequence and checks the resulting code point. The bytes E2 82 AC give 0x2, then
// 0x82, then 0x20AC, and pass. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      ++i;
      // Two-byte leads start at C2, since C0 and C1 could only begin overlong forms. That is why
      // the range check further down has no case for length 2.
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop below reads its bytes.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace norvane::cli
