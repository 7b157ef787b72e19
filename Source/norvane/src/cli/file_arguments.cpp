/*
 * Turns the contents of named files into fields of an already parsed command, and refuses bad
 * combinations with a message ready to show the user. load_file_arguments drives it: a description
 * file goes through read_text_file unchanged, while path and release lists go on through
 * listed_lines, and add_listed_paths then puts path entries where the active command type holds
 * them. The readers return a bare reason, which read_failure wraps into a sentence. command_as_run
 * repeats the path part on a copy, so it expects the command as typed, before load_file_arguments
 * has added the listed paths.
 */
#include "cli/file_arguments.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace norvane::cli {

namespace {

// Returns a view into `text`, so the caller's buffer must outlive it. Whole code points are
// stepped over from both ends: for a tab, U+3000, "//Top/x.uasset" and U+00A0, 20 bytes in all,
// begin stops at 4 and end at 18.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // ICU gives a negative c for ill-formed bytes; they count as content and stop the trim.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The closing period is added here, so descriptions come without one.
std::string read_failure(std::string_view what, std::string_view name, const std::string& description) {
  return "Couldn't read " + std::string(what) + " from " + std::string(name) + ": " + description + ".";
}

constexpr std::string_view kNoPaths = "This command doesn't take paths, so it can't take --paths-from.";

// A list that names nothing, with nothing typed either, would leave the command on the whole workspace
// (a script's empty list would revert or submit everything).
std::string nothing_listed(std::string_view file) {
  return std::string(file) + " lists no paths, so there is nothing to do.";
}

// Stage 3 for one command: the listed entries go where the command keeps its paths.
template <class C>
std::optional<std::string> add_listed_paths(C& command, std::vector<std::string> entries, std::string_view file) {
  // Move has to be tested before the general `paths` branch, which would accept it too but put the
  // listed entries after the typed ones.
  if constexpr (std::is_same_v<C, Move>) {
    if (command.split) return "move --split takes its path on the command line, not from --paths-from.";
    if (entries.empty() && command.paths.empty()) return nothing_listed(file);
    // The last path of a move is its destination, so typed paths stay last: a.png and b.png from
    // the list plus a typed Textures/ give {a.png, b.png, Textures/}.
    entries.insert(entries.end(), command.paths.begin(), command.paths.end());
    command.paths = std::move(entries);
  } else if constexpr (std::is_same_v<C, Print>) {
    if (entries.size() >= 2) {
      return "print shows one file, but " + std::string(file) + " names " + std::to_string(entries.size()) + ".";
    }
    if (entries.size() == 1) {
      // An empty list gets past this, so a typed path together with a list of comments still
      // prints the typed path.
      if (command.path) return "Name the file to print or pass --paths-from, not both.";
      command.path = std::move(entries.front());
    }
    if (!command.path) return nothing_listed(file);
  } else if constexpr (requires { command.paths; }) {
    if (entries.empty() && command.paths.empty()) return nothing_listed(file);
    command.paths.insert(command.paths.end(), entries.begin(), entries.end());
  } else {
    // Reached whatever the list holds, but only after it was read: an unreadable file is reported
    // first.
    return std::string(kNoPaths);
  }
  return std::nullopt;
}

constexpr std::string_view kNotAFile = "it isn't a file";
constexpr std::string_view kNoFolder = "the folder you're in can't be read; name the file with its whole path";

}  // namespace

std::expected<std::string, std::string> read_text_file(std::string_view name, const std::filesystem::path& cwd) {
  const std::filesystem::path typed{std::string(name)};
  // Without the caller's folder a relative name would be read from this process's own folder.
  if (!typed.is_absolute() && !cwd.is_absolute()) return std::unexpected(std::string(kNoFolder));
  // An absolute name replaces cwd in this join, so it works with any cwd.
  const std::filesystem::path path = cwd / typed;
  // Only a file is read. The service reads for the caller, so /dev/stdin or /dev/fd/N would be its own
  // input or descriptors, not the list the user gave; a device or a pipe may be empty (a command then
  // works on the whole workspace), never end, or hold the reader until a writer comes.
  std::error_code kind_error;
  // When the status itself can't be had, as for a missing file, the check is passed over and fopen
  // below supplies the reason. Links are followed, so a link to a regular file is accepted.
  if (const auto kind = std::filesystem::status(path, kind_error);
      !kind_error && kind.type() != std::filesystem::file_type::regular)
    return std::unexpected(std::string(kNotAFile));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::system_category().message(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    // A short count means the end or an error, and ferror tells which. A file of 70000 bytes comes
    // as 65536 and then 4464; one of exactly 65536 needs a second read that returns 0.
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(std::system_category().message(errno));
      break;
    }
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("the file isn't valid UTF-8 text"));
  return text;
}

std::expected<std::vector<std::string>, std::string> read_list_file(std::string_view name,
                                                                    const std::filesystem::path& cwd) {
  auto text = read_text_file(name, cwd);
  if (!text) return std::unexpected(std::move(text.error()));
  return listed_lines(*text);
}

std::vector<std::string> listed_lines(std::string_view text) {
  std::vector<std::string> entries;
  std::string_view rest = text;
  // A byte-order mark some editors write first is no part of the first entry.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    // Tested after the trim, so an indented "#" starts a comment too, while "not#comment" is kept.
    // The empty test comes first because front() needs a character.
    if (line.empty() || line.front() == '#') continue;
    entries.emplace_back(line);
  }
  return entries;
}

// Changes `cli` in place and may have filled some fields before it refuses, so a refused `cli`
// shouldn't be run. The option fields stay set: a second call would add the listed paths again.
std::optional<std::string> load_file_arguments(Cli& cli, const std::filesystem::path& cwd) {
  auto* submit = std::get_if<Submit>(&cli.command.value);
  if (cli.message_from) {
    if (submit == nullptr) return "Only submit takes --message-from.";
    if (submit->message) return "Give the description with -m or --message-from, not both.";
    auto text = read_text_file(*cli.message_from, cwd);
    if (!text) return read_failure("the description", *cli.message_from, text.error());
    submit->message = std::move(*text);
  }
  if (submit != nullptr && submit->release_from) {
    auto entries = read_list_file(*submit->release_from, cwd);
    if (!entries) return read_failure("the paths to release", *submit->release_from, entries.error());
    // Unlike a path list, a release list with no entries is accepted and simply adds nothing.
    submit->release.insert(submit->release.end(), entries->begin(), entries->end());
  }
  if (cli.paths_from) {
    auto entries = read_list_file(*cli.paths_from, cwd);
    if (!entries) return read_failure("the paths", *cli.paths_from, entries.error());
    auto refusal =
        std::visit([&](auto& command) { return add_listed_paths(command, std::move(*entries), *cli.paths_from); },
                   cli.command.value);
    if (refusal) return refusal;
  }
  // Counted after the list has been merged, and also when no list was given, so listed and typed
  // paths together must make up the number.
  if (const auto* move = std::get_if<Move>(&cli.command.value)) {
    if (move->split && move->paths.size() != 1)
      return "move --split takes one path: where a recorded move put the file.";
    if (!move->split && move->paths.size() < 2) {
      return "Say what to move and where: 'norvane move FROM TO', or 'norvane move FILE... FOLDER' to move several "
             "files into a folder.";
    }
  }
  return std::nullopt;
}

Command command_as_run(const Cli& cli, const std::filesystem::path& cwd) {
  if (!cli.paths_from) return cli.command;
  Cli completed = cli;
  // With these two options cleared, the call below opens nothing but the path list.
  completed.message_from.reset();
  if (auto* submit = std::get_if<Submit>(&completed.command.value)) submit->release_from.reset();
  // Any refusal, not just a failed read, falls back to the typed command; the half-filled copy is
  // dropped.
  if (load_file_arguments(completed, cwd)) return cli.command;
  return std::move(completed.command);
}

}  // namespace norvane::cli
