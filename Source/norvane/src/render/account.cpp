/*
 * Turns the JSON answers of the sign-in, trust and project commands into the text the user sees. A
 * layout reads its answer by key through the `read` helpers, chooses a wording by which keys are
 * there and what they hold, and returns finished text. The layouts share no state and don't call
 * one another. A missing key isn't an error: it leaves an empty text or a fallback such as "none",
 * so a thin answer still gets a complete layout.
 */
#include <fmt/format.h>

#include "render/layouts.h"
#include "render/read.h"
#include "render/render.h"

namespace norvane::render::layout {

using read::text;

std::string login(const json::Value& data) {
  return fmt::format("Signed in to {} as {}.", text(data, "server"), text(data, "user"));
}

std::string setup(const json::Value& data) {
  return fmt::format(
      "Set up {} with {} as its first admin, and signed in; run 'norvane addproject NAME' to create a project.",
      text(data, "server"), text(data, "user"));
}

std::string logout(const json::Value& data) {
  // Compared with false rather than negated, because the flag can be absent. Only an explicit
  // false gives the warning; a missing key, or a text such as "no", gets the plain sentence below.
  if (read::flag(data, "serverTold") == false) {
    return fmt::format("Signed out of {} on this computer, but the server couldn't be reached to sign you out there.",
                       text(data, "server"));
  }
  return fmt::format("Signed out of {}.", text(data, "server"));
}

std::string trust(const json::Value& data) {
  const std::string host = text(data, "host");
  // Two kinds of answer arrive here. One with a text "mode" reports trust just given; one without
  // it describes the host's certificate in a table. A mode that isn't a text, such as 7, counts as
  // absent.
  if (const auto mode = read::opt_text(data, "mode")) {
    if (*mode == "pin") return fmt::format("Now trusting {} by its fingerprint, {}.", host, text(data, "fingerprint"));
    return fmt::format("Now trusting {} through its certificate authority.", host);
  }
  const std::string how = text(data, "trust");
  // A missing or unknown value ends as "not yet", so an unfamiliar kind of trust is never shown as
  // trust.
  const std::string trusted = how == "ca"      ? "yes, through a certificate authority"
                              : how == "pin"   ? "yes, by its fingerprint"
                              : how == "plain" ? "it doesn't use TLS"
                                               : "not yet";
  const std::vector<LabelRow> rows = {
      {"Trusted:", trusted},
      {"Fingerprint:", text(data, "fingerprint")},
      {"Certificate:", text(data, "subject")},
      {"Valid:", fmt::format("{} to {}", text(data, "notBefore"), text(data, "notAfter"))},
      {"Vouched for by a certificate authority:", read::is_true(data, "caValid") ? "yes" : "no"},
  };
  return host + "\n" + label_table(rows, "  ");
}

std::string forget(const json::Value& data) {
  if (read::is_true(data, "forgotten"))
    return fmt::format("Forgot the certificates trusted for {}.", text(data, "host"));
  return fmt::format("Nothing was trusted for {}.", text(data, "host"));
}

std::string trust_policy(const json::Value& data) {
  const std::string_view state = read::is_true(data, "caDisabled") ? "off" : "on";
  // The second sentence appears only when servers were dropped: 1 gives "1 server", 3 gives "3
  // servers".
  if (const std::uint64_t dropped = read::count(data, "dropped"); dropped > 0) {
    return fmt::format("Trust through certificate authorities is {}. {} trusted that way must be trusted again.", state,
                       count_noun(dropped, "server"));
  }
  return fmt::format("Trust through certificate authorities is {}.", state);
}

std::string whoami(const json::Value& data) {
  const json::Value* project = read::member(data, "project");
  // "none" stands for a missing project or name. A name that is present but empty stays empty.
  const std::string project_name = project == nullptr ? "none" : read::text_or(*project, "name", "none");
  const std::vector<LabelRow> rows = {
      {"Device:", read::name_of(data, "device")},
      {"Project:", project_name},
      {"Workspace:", read::text_or(data, "workspace", "none")},
  };
  return fmt::format("Signed in to {} as {}.\n{}", text(data, "host"), text(data, "username"), label_table(rows, ""));
}

std::string projects(const json::Value& data) {
  std::vector<LabelRow> rows;
  for (const json::Value& project : read::records(data, "projects")) {
    const std::string name = text(project, "name");
    std::string value;
    if (const auto folder = read::opt_text(project, "folder")) {
      value = read::is_true(project, "active") ? fmt::format("in {}, and used outside it", *folder)
                                               : fmt::format("in {}", *folder);
    } else {
      // The name is quoted only inside the command, so that one with a space stays a single
      // argument: My Game is linked with "My Game". The row's label keeps it bare.
      value = fmt::format("not linked; run 'norvane link {} FOLDER'", quote_word(name));
    }
    rows.push_back({name, std::move(value)});
  }
  // A table of no rows is an empty text, so this case needs a sentence of its own.
  if (rows.empty()) {
    return "You're not in any projects yet; ask an admin to add you, or run 'norvane join CODE' with an invite code.";
  }
  return label_table(rows, "");
}

std::string join(const json::Value& data) {
  const std::string name = read::name_of(data, "project");
  return fmt::format("Joined {}; run 'norvane link {} FOLDER' to get its files.", name, quote_word(name));
}

std::string link(const json::Value& data) {
  return fmt::format("Linked {} to {}; run 'norvane pull' there to get its files.", read::name_of(data, "project"),
                     text(data, "folder"));
}

std::string use(const json::Value& data) {
  return fmt::format("Commands run outside a workspace now use {}, in {}.", read::name_of(data, "project"),
                     text(data, "workspace"));
}

std::string workspace(const json::Value& data) {
  return fmt::format("{} is the workspace for {}.", text(data, "folder"), read::name_of(data, "project"));
}

}  // namespace norvane::render::layout
