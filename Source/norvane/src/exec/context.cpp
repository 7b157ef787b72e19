/*
 * Turns a command's flags, environment and typed paths into what a server call needs. send_json
 * runs the chain: resolve_server picks an origin and handle, session_for makes sure that pair has
 * a session, and the call is then made, at most twice. resolve_server prefers the selected
 * workspace to NORVANE_SERVER, and that to the current account. Typed paths take their own road:
 * resolve_cli_path settles them by their text where it can and asks the disk about links only
 * after that. Failures travel as values: an ExecError with an exit code or, for typed paths, a
 * plain sentence.
 */
#include "exec/context.h"

#include <fmt/format.h>

#include "api.h"
#include "cli/workspace.h"
#include "session.h"
#include "store/client.h"
#include "store/origin.h"

namespace norvane::exec {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const CommandContext& ctx, std::string_view name) {
  auto it = ctx.env.find(name);
  if (it == ctx.env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

namespace {

std::expected<store::Registry, ExecError> read_registry(const CommandContext& ctx) {
  auto registry = store::load_registry(ctx.store().config_dir());
  if (!registry) return std::unexpected(error_from_store(registry.error()));
  return std::move(*registry);
}

// Maps A to Z alone, whatever the locale; the bytes of other letters stay as they are, so
// same_handle compares those exactly.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool same_handle(std::string_view a, std::string_view b) {
  // Equal lengths are settled first, which keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The result points into `answer`, so it is good only while that value lives unchanged. Null means
// no match, or an answer without a `projects` list.
const json::Value* project_named(const json::Value& answer, std::string_view text) {
  const json::Value* list = answer.find("projects");
  if (!list || !list->if_array()) return nullptr;
  // The key is the outer loop so that every name is tried before the first id. With the loops
  // swapped, an earlier project whose id is "moon" would win over a later one named "moon".
  for (const char* key : {"name", "id"}) {
    for (const auto& project : *list->if_array()) {
      const json::Value* field = project.find(key);
      if (field && field->if_string() && *field->if_string() == text) return &project;
    }
  }
  return nullptr;
}

std::expected<store::WorkspaceEntry, ExecError> load_registry(const CommandContext& ctx) {
  auto registry = read_registry(ctx);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto entry = cli::select_workspace(ctx.cli.project, fs::path(ctx.cwd), *registry);
  if (!entry) return std::unexpected(ExecError::with_code(kNoWorkspace, std::move(entry.error())));
  return std::move(*entry);
}

std::expected<ServerAccount, ExecError> resolve_server(const CommandContext& ctx) {
  auto selected = load_registry(ctx);
  // A selected workspace brings its own account, so NORVANE_SERVER isn't looked at here.
  if (selected) return ServerAccount{selected->origin, selected->handle};
  // A project named with -p that isn't linked names no server: any other choice would send the command to
  // a server it wasn't meant for.
  if (ctx.cli.project) return std::unexpected(std::move(selected.error()));
  // load_registry also fails when the registry can't be read, and its error wasn't looked at
  // above. Reading again tells the two apart: an unreadable registry is reported as such, not as a
  // missing sign-in.
  auto registry = read_registry(ctx);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto& file = registry->file;
  if (auto named = env_value(ctx, "NORVANE_SERVER")) {
    // Registry entries are matched by exact origin, so the typed server is first brought to that
    // form; text that gives no origin ends with code 2.
    auto origin = store::server_origin(*named);
    if (!origin) return std::unexpected(ExecError::message_only(std::move(origin.error())));
    // The current account goes first: when workspaces on this server use several handles, its
    // handle wins over that of the first entry in the list.
    if (file.current && file.current->origin == *origin) return ServerAccount{*origin, file.current->handle};
    for (const auto& entry : file.workspaces)
      if (entry.origin == *origin) return ServerAccount{*origin, entry.handle};
    return std::unexpected(ExecError::with_code(
        kNotSignedIn, fmt::format("You're not signed in to {}; run 'norvane login --server {}'.", *origin, *named)));
  }
  if (file.current) return ServerAccount{file.current->origin, file.current->handle};
  return std::unexpected(ExecError::with_code(
      kNotSignedIn,
      "You're not signed in to a server; run 'norvane login --server HOST:PORT', or 'norvane setup HOST:PORT CODE' "
      "for a new server."));
}

async::Task<std::expected<void, ExecError>> session_for(const CommandContext& ctx, std::string origin,
                                                        std::string handle) {
  auto held = co_await norvane::session::token(ctx.store(), origin, handle);
  if (held) co_return std::expected<void, ExecError>{};
  // Only a missing session goes on to the password. Another failure, such as an unreachable
  // server, keeps its own code instead of being covered by a sign-in attempt.
  if (!held.error().is<norvane::session::SessionError::NotSignedIn>())
    co_return std::unexpected(error_from_client(held.error()));
  auto password = env_value(ctx, "NORVANE_PASSWORD");
  if (!password) co_return std::unexpected(ExecError::with_code(kNotSignedIn, std::string(kNotSignedInText)));
  // The session is for the account the command works as; a password meant for another account is not
  // sent to this one.
  if (auto user = env_value(ctx, "NORVANE_USER")) {
    std::string named = store::canonical_handle(*user);
    // Letter case doesn't count, so a difference only in capitals isn't taken for another account.
    if (!same_handle(named, handle)) {
      co_return std::unexpected(ExecError::message_only(
          fmt::format("NORVANE_USER is {}, but this command works as {} on {}; unset NORVANE_USER, or set it to {}.",
                      named, handle, origin, handle)));
    }
  }
  auto signed_in = co_await norvane::session::login(ctx.store(), origin, handle, *password, false, std::nullopt);
  if (!signed_in) co_return std::unexpected(error_from_client(signed_in.error()));
  co_return std::expected<void, ExecError>{};
}

async::Task<std::expected<json::Value, ExecError>> send_json(const CommandContext& ctx, std::string method,
                                                             std::string path, std::optional<json::Value> body) {
  auto account = resolve_server(ctx);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto ready = co_await session_for(ctx, account->origin, account->handle);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::optional<std::string> text;
  if (body) text = json::to_json(*body);
  // Method, path and text are not moved here, because the repeat below may still need them; that
  // second call is the last use and moves them.
  auto raw =
      co_await norvane::session::call_authed_raw(ctx.store(), account->origin, account->handle, method, path, text);
  // The session held was ended by the server and nothing remembered could resume it: it is missing
  // now, and the password the command carries signs it in again. The refused request did nothing,
  // so it is sent once more.
  if (!raw && raw.error().is<norvane::session::SessionError::NotSignedIn>() && env_value(ctx, "NORVANE_PASSWORD")) {
    // With the session gone, session_for passes its token check and reaches the password, and the
    // NORVANE_USER check applies again. The repeat happens once: if it also ends as not signed in,
    // the command fails with code 3.
    auto again = co_await session_for(ctx, account->origin, account->handle);
    if (!again) co_return std::unexpected(std::move(again.error()));
    raw = co_await norvane::session::call_authed_raw(ctx.store(), account->origin, account->handle, std::move(method),
                                                     std::move(path), std::move(text));
  }
  if (!raw) co_return std::unexpected(error_from_client(raw.error()));
  auto value = http::decode_answer<json::Value>(*raw);
  if (!value) co_return std::unexpected(error_from_client(value.error()));
  co_return std::move(*value);
}

std::expected<std::string, ExecError> request_path(std::string_view pattern,
                                                   std::initializer_list<std::string_view> values) {
  auto built = api::path(pattern, values);
  if (!built) return std::unexpected(ExecError::message_only(std::move(built.error())));
  return std::move(*built);
}

std::string strip_verbatim_prefix(std::string_view path) {
  // The longer prefix has to be tried first, since it also starts with the shorter one:
  // "\\?\UNC\srv\share" would otherwise become "UNC\srv\share". Dropping 8 characters and putting
  // two backslashes back gives "\\srv\share".
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

// Works on the text alone and never asks the disk, so "link/.." goes away even where the link
// leads elsewhere. "/a/./b/../../c/" keeps a and b, drops both again, keeps c and gives "/c".
fs::path normalise_path(const fs::path& path) {
  const fs::path stripped(strip_verbatim_prefix(path.native()));
  // The root is held apart from the kept names, so no ".." can take it away.
  fs::path out = stripped.root_path();
  std::vector<fs::path> kept;
  for (const auto& part : stripped.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to drop, ".." is ignored: "/../a" is "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  for (const auto& part : kept) out /= part;
  return out;
}

namespace {

// The components of `path` after `root` joined with "/", when `root` leads it.
std::optional<std::string> inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Whole components are compared, not characters, so "/w/game2" is not inside "/w/game". When
    // the path is the root itself, nothing is left over and the result is an empty string, which
    // differs from nullopt.
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->string();
  }
  return out;
}

// The canonical form of the longest existing leading part, with the rest put back.
fs::path through_links(const fs::path& path) {
  // Names climbed past on the way up, last one first. For "shortcut/new/deep.png" with only the
  // link existing, this holds deep.png, then new; the loop below walks it backwards to put
  // new/deep.png after the link's target.
  std::vector<fs::path> aside;
  fs::path probe = path;
  while (true) {
    std::error_code ec;
    fs::path canonical = fs::canonical(probe, ec);
    if (!ec) {
      fs::path out(strip_verbatim_prefix(canonical.native()));
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) out /= *it;
      return out;
    }
    // At the bare root there is nothing more to take off, and its parent is itself: without this
    // stop the loop would never end.
    if (!probe.has_relative_path()) return path;
    aside.push_back(probe.filename());
    probe = probe.parent_path();
  }
}

constexpr std::string_view kEmptyPath =
    "An empty path names no file or folder; to mean the folder you're in, type '.'.";

}  // namespace

// Text starting with "//" is resolved from the project's top without the folder or the disk, so it
// works even when the folder can't be read. Other text is joined to the folder and must land
// inside the root. An empty result means the top of the project, which "." typed at the root gives
// and the "//" form refuses.
std::expected<std::string, std::string> resolve_cli_path(std::string_view text, const fs::path& folder,
                                                         const fs::path& root) {
  // An empty word (a script's unset variable) names nothing; joined to the folder it would name the folder.
  if (text.empty()) return std::unexpected(std::string(kEmptyPath));
  // No file or folder name holds a NUL; the system would take the name as ending there.
  if (text.find('\0') != std::string_view::npos) {
    std::string shown;
    // The NUL is spelled out as \0 so that the message shows where it stands.
    for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return std::unexpected(fmt::format("{} holds a NUL character, which no file or folder name can hold.", shown));
  }
  if (text.starts_with("//")) {
    std::vector<std::string_view> kept;
    std::string_view rest = text.substr(2);
    while (true) {
      auto slash = rest.find('/');
      // Without a further slash, the count is npos and the part is all that remains; the loop ends
      // only after that last part is handled. "//a/./b/../c" keeps a and b, drops b, keeps c and
      // gives "a/c".
      std::string_view part = rest.substr(0, slash);
      if (part == "..") {
        // Unlike normalise_path, this refuses a ".." with nothing before it, even if later names
        // would lead down again, as in "//../a".
        if (kept.empty()) return std::unexpected(fmt::format("{} goes above the top of the project.", text));
        kept.pop_back();
      } else if (!part.empty() && part != ".") {
        kept.push_back(part);
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    if (kept.empty())
      return std::unexpected(fmt::format("{} doesn't name a file or folder; add one after the //.", text));
    std::string out;
    for (auto part : kept) {
      if (!out.empty()) out += '/';
      out += part;
    }
    return out;
  }
  const fs::path typed{std::string(text)};
  // Without the caller's folder (it couldn't be read) a relative path names nothing: taken as it stands it
  // would be looked up from this process's own folder, in the service the folder of whichever command
  // started it.
  if (!typed.is_absolute() && !folder.is_absolute())
    return std::unexpected(fmt::format(
        "{} can't be found: the folder you're in can't be read; name it from the top of the project, starting "
        "with //.",
        text));
  const fs::path joined = typed.is_absolute() ? typed : folder / typed;
  const fs::path normal = normalise_path(joined);
  const fs::path normal_root = normalise_path(root);
  // The path as typed is tried before links are followed, so a path through a link that lies in
  // the workspace keeps the link's name rather than its target's.
  if (auto project = inside(normal, normal_root)) return *project;
  // Catches a path that enters the workspace through a link from outside, such as a shortcut to
  // its art folder.
  if (auto project = inside(through_links(normal), normal_root)) return *project;
  return std::unexpected(
      fmt::format("{} is {}, which is outside the workspace at {}; name a path inside it, or one starting with // "
                  "from its top.",
                  text, normal.string(), normal_root.string()));
}

// All or nothing: the first path that fails ends the work with its message. Otherwise results keep
// the order typed, duplicates included.
std::expected<std::vector<std::string>, std::string> resolve_cli_paths(const std::vector<std::string>& texts,
                                                                       const fs::path& folder, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    auto one = resolve_cli_path(text, folder, root);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

std::optional<std::string> new_password(const std::optional<std::string>& argument, const CommandContext& ctx) {
  // An argument counts as given even when empty, while an empty environment variable counts as
  // unset.
  if (argument) return argument;
  return env_value(ctx, "NORVANE_NEW_PASSWORD");
}

}  // namespace norvane::exec
