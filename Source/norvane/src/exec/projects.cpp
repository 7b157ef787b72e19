// The project and workspace commands: projects on the server, folders linked on this computer, the
// project used from anywhere, and the one client setting.
#include <fmt/format.h>

#include <algorithm>

#include "cli/workspace.h"
#include "exec/context.h"
#include "exec/session_commands.h"
#include "store/client.h"
#include "store/trust.h"

namespace norvane::exec::session {

namespace {

namespace fs = std::filesystem;
using Object = json::Value::Object;

// Builds the id and name pair that link, use and workspace all put under "project", so that the
// three answers keep one shape.
json::Value project_value(const std::string& id, const std::string& name) {
  return json::Value(Object{{"id", json::Value(id)}, {"name", json::Value(name)}});
}

// A missing member and one that isn't text both give an empty string, so a caller can't tell
// either from a member that is empty.
std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return (m && m->if_string()) ? *m->if_string() : std::string();
}

// Loads the registry from the configuration folder at each call and turns a store error into one a
// command can return. Each caller works on its own loaded registry.
std::expected<store::Registry, ExecError> registry_of(const CommandContext& ctx) {
  auto registry = store::load_registry(ctx.store().config_dir());
  if (!registry) return std::unexpected(error_from_store(registry.error()));
  return std::move(*registry);
}

}  // namespace

// Adds to the server's list what only this computer knows. The server is asked first, and its
// answer is changed in place: a project linked here gains "folder" and "active", and one that
// isn't linked gains neither.
async::Task<Result> projects(const CommandContext& ctx) {
  auto answer = co_await send_json(ctx, "GET", "/api/projects");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto account = resolve_server(ctx);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto registry = registry_of(ctx);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  const auto& file = registry->file;
  std::optional<std::string> active;
  // The active project counts only if it's on the server in use, as an id means something only
  // together with its origin. Otherwise active stays empty and compares unequal to every id.
  if (file.active && file.active->origin == account->origin) active = file.active->projectId;
  auto* top = answer->if_object();
  // An answer without the expected object or "projects" array is passed on as it came and isn't
  // treated as a failure.
  if (!top) co_return std::move(*answer);
  auto found = top->find("projects");
  if (found == top->end() || !found->second.if_array()) co_return std::move(*answer);
  for (auto& project : *found->second.if_array()) {
    auto* members = project.if_object();
    if (!members) continue;
    const std::string id = text_member(project, "id");
    for (const auto& entry : file.workspaces) {
      // The first entry that matches on both origin and id decides, so a project linked to two
      // folders shows the one listed first.
      if (entry.origin != account->origin || entry.projectId != id) continue;
      (*members)["folder"] = json::Value(entry.root);
      (*members)["active"] = json::Value(active == id);
      break;
    }
  }
  co_return std::move(*answer);
}

// Sends the code and returns the server's answer or error as it stands. Joining links no folder;
// that takes a separate link.
async::Task<Result> join(const CommandContext& ctx, const cli::Join& c) {
  json::Value body(Object{{"code", json::Value(c.code)}});
  co_return co_await send_json(ctx, "POST", "/api/projects/join", std::move(body));
}

// Finds the project on the server and checks the folder's path before it touches the disk, so an
// unknown project or an unusable path leaves no new folder behind. The workspace is recorded last,
// once the folder is there.
async::Task<Result> link(const CommandContext& ctx, const cli::Link& c) {
  auto account = resolve_server(ctx);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto answer = co_await send_json(ctx, "GET", "/api/projects");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value* chosen = project_named(*answer, c.project_name);
  if (!chosen) {
    co_return std::unexpected(ExecError::with_code(
        kRefused, fmt::format("You don't belong to a project called {} on {}; run 'norvane projects' to see the "
                              "ones you do.",
                              c.project_name, account->origin)));
  }
  const std::string id = text_member(*chosen, "id");
  const std::string name = text_member(*chosen, "name");
  auto registry = registry_of(ctx);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  const fs::path typed(c.folder);
  // The system reads a path only up to a NUL byte: "/a\0/../b" would make and link "/a".
  if (c.folder.find('\0') != std::string::npos)
    co_return std::unexpected(ExecError::with_code(
        kRefused, store::RegistryError{.kind = store::RegistryError::Kind::NotAFolder, .path = typed}.text()));
  // A relative folder needs the caller's own; without it, it would be made from this process's folder.
  if (!typed.is_absolute() && !fs::path(ctx.cwd).is_absolute())
    co_return std::unexpected(ExecError::with_code(
        kRefused, fmt::format("The folder you're in can't be read, so {} can't be found from it; name the folder "
                              "with its whole path.",
                              c.folder)));
  // With the caller in /home/work, "art" becomes /home/work/art, while /srv/art stays as typed.
  const fs::path folder = typed.is_absolute() ? typed : fs::path(ctx.cwd) / typed;
  std::error_code ec;
  (void)fs::status(folder, ec);
  // A failed status leads to an attempt to make the folder along with its missing parents. A path
  // that can be read goes straight on to upsert_workspace, whose refusal is returned below.
  if (ec) {
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) {
      co_return std::unexpected(ExecError::with_code(
          kRefused, fmt::format("Couldn't make the folder {}: {}.", folder.string(), made.message())));
    }
  }
  auto entry = registry->upsert_workspace(folder, account->origin, id, name, account->handle);
  if (!entry) co_return std::unexpected(ExecError::with_code(kRefused, entry.error().text()));
  // Answers with the root held by the entry, not with the folder as typed.
  co_return json::Value(Object{{"folder", json::Value(entry->root)}, {"project", project_value(id, name)}});
}

// Chooses among the workspaces linked on this computer without asking the server, so it works from
// the list alone.
Result use(const CommandContext& ctx, const cli::Use& c) {
  auto registry = registry_of(ctx);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto& listed = registry->file.workspaces;
  // An exact name counts before another project's id, as everywhere a project is named.
  auto found = std::ranges::find(listed, c.project_name, &store::WorkspaceEntry::projectName);
  // Ids are tried only when no name matches. In both searches the first entry in the list wins, so
  // of two servers' projects with the same name the one listed first is taken.
  if (found == listed.end()) found = std::ranges::find(listed, c.project_name, &store::WorkspaceEntry::projectId);
  if (found != listed.end()) {
    // A copy: recording the choice reloads the list.
    const store::WorkspaceEntry entry = *found;
    // Origin and id are recorded together, as projects compares both to find the active one.
    if (auto set = registry->set_active(entry.origin, entry.projectId); !set)
      return std::unexpected(error_from_store(set.error()));
    Object members;
    members.emplace("project", project_value(entry.projectId, entry.projectName));
    members.emplace("workspace", json::Value(entry.root));
    return session::answer(std::move(members));
  }
  return std::unexpected(ExecError::with_code(
      kNoWorkspace, fmt::format("{} isn't linked to a folder on this computer; run 'norvane link {} FOLDER' first.",
                                c.project_name, cli::quote_word(c.project_name))));
}

// Names the workspace that holds a path, or the caller's folder when no path is given, going by
// the registry alone.
Result workspace(const CommandContext& ctx, const cli::Workspace& c) {
  const fs::path folder(ctx.cwd);
  // Joining an absolute path replaces the folder, so such a path stands as typed. With no path in
  // /w, the target is "/w/." while the text shown stays "/w".
  const fs::path target = folder / (c.path ? fs::path(*c.path) : fs::path("."));
  const std::string shown = (c.path ? folder / *c.path : folder).string();
  auto registry = registry_of(ctx);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Without the caller's folder a relative target names no folder (found as it stands, it would be this
  // process's own).
  // A path holding a NUL byte names no folder; the system would read the one before it.
  const bool readable = target.native().find('\0') == std::string::npos;
  auto entry = target.is_absolute() && readable ? registry->find_containing(target) : std::nullopt;
  if (!entry) {
    return std::unexpected(ExecError::with_code(
        kNoWorkspace, fmt::format("{} isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one.", shown)));
  }
  return json::Value(Object{{"folder", json::Value(entry->root)},
                            {"path", json::Value(shown)},
                            {"project", project_value(entry->projectId, entry->projectName)}});
}

// Without an action it reports the setting; with one it checks the value, then the key, and saves
// only when both are good.
Result settings(const CommandContext& ctx, const cli::Settings& c) {
  const auto& dir = ctx.store().config_dir();
  if (!c.action) return json::Value(Object{{"allowUncheckedEdits", json::Value(store::load_settings(dir))}});
  // Set is the one action handled here: std::get throws for another alternative, so a new action
  // needs a branch before this line.
  const auto& set = std::get<cli::PrefsAction::Set>(c.action->action);
  std::optional<bool> value;
  // The words must match exactly in small letters: "on" is taken, while "On" and "1" leave the
  // value empty and are refused.
  if (set.value == "true" || set.value == "yes" || set.value == "on") value = true;
  if (set.value == "false" || set.value == "no" || set.value == "off") value = false;
  if (!value)
    return std::unexpected(ExecError::message_only(fmt::format("A setting is true or false, not {}.", set.value)));
  // Checked after the value, so "colour maybe" is told about the value and "colour true" about the
  // unknown key.
  if (set.key != "allow-unchecked-edits") {
    return std::unexpected(ExecError::message_only(
        fmt::format("There's no setting called {}; the only one is allow-unchecked-edits.", set.key)));
  }
  // Only the bool is passed on, as there's a single setting; a second one would need more than
  // this call carries.
  if (auto saved = store::save_settings(dir, *value); !saved) return std::unexpected(error_from_store(saved.error()));
  return json::Value(Object{{"key", json::Value(set.key)}, {"value", json::Value(*value)}});
}

}  // namespace norvane::exec::session
