#pragma once
// The command-line engine: command definitions, matching an argument list against them, the generated
// usage lines and help screens, and the refusals with their kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::cli {

enum class ArgForm : std::uint8_t { Positional, Option, Flag };

struct ArgDef {
  std::string id;
  ArgForm form = ArgForm::Flag;
  std::string long_name;  // without the leading "--"; empty for a letter alone
  char short_name = 0;    // 0 for none
  std::string value_name;
  std::string help;
  bool required = false;
  bool multiple = false;       // a positional collecting every value, or an option that may repeat
  bool global = false;         // accepted at every level below its command
  bool hidden = false;         // accepted, never listed
  bool hyphen_values = false;  // the value may begin with "-"
  bool whole_number = false;   // unsigned 64-bit, converted while matching
  std::vector<std::string> possible_values;
};

struct CommandDef {
  std::string name;
  std::vector<std::string> aliases;  // accepted, shown nowhere
  std::string about;
  std::string after_help;
  bool hidden = false;
  std::vector<ArgDef> args;
  std::vector<std::pair<std::string, std::string>> conflicts;  // ids excluding each other
  std::vector<std::pair<std::string, std::string>> needs;      // (id, the id it needs)
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  std::string fixed_help;  // replaces the generated help (the top level)
  std::string version;     // non-empty: takes -V / --version

  const CommandDef* find_subcommand(std::string_view word) const;
  const ArgDef* find_arg(std::string_view id) const;
};

// What the matcher found for one argument id.
struct ArgMatch {
  std::vector<std::string> values;
  std::vector<std::size_t> indices;  // position of each occurrence in the argument list
  std::optional<std::uint64_t> number;
};

struct Matches {
  std::map<std::string, ArgMatch, std::less<>> args;
  std::string subcommand;  // canonical name, also when typed as an alias
  std::shared_ptr<const Matches> sub;

  bool flag(std::string_view id) const { return args.contains(id); }
  std::optional<std::string> value(std::string_view id) const;
  std::vector<std::string> values(std::string_view id) const;
  std::optional<std::uint64_t> number(std::string_view id) const;
  const ArgMatch* find(std::string_view id) const;
};

enum class ErrorKind : std::uint8_t {
  InvalidValue,
  UnknownArgument,
  InvalidSubcommand,
  ValueValidation,
  TooManyValues,
  WrongNumberOfValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
};

struct UsageError {
  UsageError() = default;
  explicit UsageError(ErrorKind k, std::string rendering_text = {}) : kind(k), rendering(std::move(rendering_text)) {}

  ErrorKind kind = ErrorKind::MissingSubcommand;
  std::vector<std::string> argument;  // display forms
  std::string value;
  std::vector<std::string> valid_values;
  std::vector<std::string> prior;  // for a conflict: the argument given earlier
  std::string word;                // for an unknown subcommand: as typed
  std::string rendering;           // the engine's own text: help or version to print, or "error: ..." lines

  // Help and version requests are not failures: they carry the text to print.
  bool is_request() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand ||
           kind == ErrorKind::DisplayVersion;
  }
};

// The argument list's first element is the program name, shown in usage lines as given.
std::expected<Matches, UsageError> match(const CommandDef& root, const std::vector<std::string>& args);

// "--long <VALUE>", "-n <N>", "--flag", "<NAME>", "<PATHS>...".
std::string display_form(const ArgDef& arg);

// The help of the command at the end of `path` (the root first), named as `program` then each name.
std::string render_help(const std::vector<const CommandDef*>& path, std::string_view program);

// Unsigned 64-bit decimal, one optional leading "+".
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace norvane::cli
