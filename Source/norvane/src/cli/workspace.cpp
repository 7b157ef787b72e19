#include "cli/workspace.h"

namespace norvane::cli {

std::string quote_word(std::string_view word) {
  bool plain = true;
  for (char c : word) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '/' || c == '@');
  }
  if (plain) return std::string(word);
  // A shell still expands $, ` and ! and reads \ and " between double quotes, so a suggestion naming a
  // word that holds one goes in single quotes (each ' written '\''), which a pasted command takes as typed.
  if (word.find_first_of("$`\\\"!") == std::string_view::npos) return "\"" + std::string(word) + "\"";
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string not_linked_message(std::string_view project) {
  return std::string(project) + " isn't linked to a folder on this computer; run 'norvane link " + quote_word(project) +
         " FOLDER' first.";
}

}  // namespace norvane::cli
