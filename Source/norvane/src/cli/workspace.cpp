#include "cli/workspace.h"

namespace norvane::cli {

std::string quote_word(std::string_view word) {
  for (char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '/' || c == '@';
    if (!plain) return "\"" + std::string(word) + "\"";
  }
  return std::string(word);
}

std::string not_linked_message(std::string_view project) {
  return std::string(project) + " isn't linked to a folder on this computer; run 'norvane link " + quote_word(project) +
         " FOLDER' first.";
}

}  // namespace norvane::cli
