#include "cli/password.h"

#include "cli/cli.h"

namespace norvane::cli {

PasswordArgument take_password_argument(const std::vector<std::string>& args) {
  PasswordArgument out{args, std::nullopt, std::nullopt};
  std::vector<std::string> named{std::string(kProgramName)};
  named.insert(named.end(), args.begin(), args.end());
  const CommandDef definition = command_definition();
  auto matches = match(definition, named);
  if (!matches || !matches->sub || (matches->subcommand != "adduser" && matches->subcommand != "password")) return out;
  const ArgMatch* word = matches->sub->find("password");
  if (word == nullptr || word->indices.empty()) return out;
  // Indices count the program name.
  const std::size_t at = word->indices.front() - 1;
  // An empty word hides nothing; kept on the line it still reaches the server as the password typed,
  // where an empty NORVANE_NEW_PASSWORD would count as no password at all.
  if (args[at].empty()) return out;
  out.password = args[at];
  out.args.erase(out.args.begin() + static_cast<std::ptrdiff_t>(at));
  out.warning = std::string(kPasswordWordWarning);
  return out;
}

}  // namespace norvane::cli
