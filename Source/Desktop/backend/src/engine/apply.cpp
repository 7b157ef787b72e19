/*
 * Works out and carries out the installation or removal of a plug-in folder in a
 * version-controlled workspace. workspace_relative turns a chosen folder into a slash-separated
 * path; build_plan combines the service's file list, the ignore rules, the disk and the package's
 * files, and classify sorts every path into actions or blockers. apply_plan then runs the actions
 * in a fixed order through service commands and the file helpers at the end. Those helpers open
 * the workspace root once and reach files by relative paths beneath it, so each path must first
 * pass plain_relative_path.
 */
#include "engine/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/files.h"
#include "engine/payload.h"
#include "names.h"
#include "platform/beneath.h"
#include "platform/folders.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

namespace {

json::Value::Object object_of(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value::Object(members);
}

// Null both for a missing member and for one that isn't a string, so callers treat malformed data
// like absent data.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* member = v.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

std::string text_member(const json::Value* detail, std::string_view key) {
  if (detail == nullptr) return {};
  const std::string* text = string_member(*detail, key);
  return text == nullptr ? std::string() : *text;
}

// A missing detail, a missing member and a value that isn't a bool all read as false.
bool bool_member(const json::Value* detail, std::string_view key) {
  if (detail == nullptr) return false;
  const json::Value* member = detail->find(key);
  return member != nullptr && member->if_bool() != nullptr && *member->if_bool();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string pending_change(const std::string& path, std::string_view state) {
  return path + " has a pending change (" + std::string(state) + "); submit or revert it first.";
}

std::string join_relative(std::string_view relative_target, std::string_view path) {
  return std::string(relative_target) + "/" + std::string(path);
}

// A check-out the service accepted can still have left files out: held by others, not on the server,
// or newer there than here. Any of them means the payload must not be written over them.
std::vector<std::string> checkout_conflicts(const json::Value& data) {
  std::vector<std::string> texts;
  // An entry without a path or a user name still counts as a conflict and gets general wording;
  // dropping it would let the copy go ahead.
  if (const json::Value* conflicts = data.find("conflicts"); conflicts && conflicts->if_array()) {
    for (const json::Value& c : *conflicts->if_array()) {
      const std::string* path = string_member(c, "path");
      const std::string* user = string_member(c, "username");
      texts.push_back((path ? *path : std::string("a file")) + " is checked out by " +
                      (user ? *user : std::string("someone else")) + ".");
    }
  }
  const auto each = [&](std::string_view key, std::string_view what) {
    const json::Value* list = data.find(key);
    if (list == nullptr || list->if_array() == nullptr) return;
    for (const json::Value& p : *list->if_array())
      if (p.if_string()) texts.push_back(*p.if_string() + std::string(what));
  };
  each("missing", " isn't on the server.");
  each("outdated", " has a newer revision on the server; get it first.");
  return texts;
}

}  // namespace

std::string_view state_name(FileState::Kind kind) {
  switch (kind) {
    case FileState::Kind::Modified:
      return "modified";
    case FileState::Kind::Outdated:
      return "outdated";
    case FileState::Kind::CheckedOutByMe:
      return "checkedOutByMe";
    case FileState::Kind::LockedByOther:
      return "lockedByOther";
    case FileState::Kind::LockedByMeElsewhere:
      return "lockedByMeElsewhere";
    case FileState::Kind::MarkedForAdd:
      return "markedForAdd";
    case FileState::Kind::MarkedForDelete:
      return "markedForDelete";
    case FileState::Kind::NotAdded:
      return "notAdded";
    case FileState::Kind::NamingIssue:
      return "namingIssue";
    case FileState::Kind::MovedHere:
      return "movedHere";
    case FileState::Kind::MovedAway:
      return "movedAway";
  }
  // Reached only by a value outside the enumerators. It shares the name that read_file_state falls
  // back to for states it doesn't know.
  return "namingIssue";
}

// Reduces the lists to their sizes but keeps the blockers' full texts, which are what the user has
// to act on.
PlanSummary summarize(const InstallPlan& plan) {
  return PlanSummary{plan.checkout.size(), plan.add.size(),          plan.delete_.size(), plan.revert.size(),
                     plan.write.size(),    plan.remove_local.size(), plan.blockers,       plan.ignored_only};
}

// Checks the path segment by segment: "a/b" passes, while "/a", "a//b" and "a/" each contain an
// empty segment and fail, as do "." and ".." anywhere. The empty path fails too. The copy, remove
// and prune helpers rely on this to stay beneath the folder they opened.
bool plain_relative_path(std::string_view relative) {
  if (relative.empty()) return false;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view segment = relative.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// Resolves links in both paths and returns the target's path below the workspace, with slashes.
// The target needn't exist yet: its missing tail is set aside, the existing part is resolved and
// the tail is put back. With /w/Plugins present and New missing, /w/Plugins/New leaves names as
// [New], and the result is "Plugins/New". The workspace itself is refused, since its relative path
// would be empty.
std::expected<std::string, std::string> workspace_relative(const fs::path& workspace, const fs::path& target) {
  const std::string not_inside = display(target) + " is not inside the workspace " + display(workspace) + ".";
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return std::unexpected(display(workspace) + ": " + ec.message());

  std::vector<std::string> names;  // innermost first
  fs::path at = target;
  // A trailing separator names the same folder: "Plugins/New/" is the folder New.
  while (at.has_relative_path() && at.filename().empty()) at = at.parent_path();
  // Climbs until a folder can be looked up. Reaching the root, or the start of a relative path,
  // without finding one counts as not being inside the workspace.
  while (true) {
    std::error_code look;
    (void)fs::status(at, look);
    if (!look) break;
    const std::string name = at.filename().string();
    if (name.empty() || at.parent_path() == at || at.parent_path().empty()) return std::unexpected(not_inside);
    names.push_back(protocol::names::to_valid_utf8(name));
    at = at.parent_path();
  }
  fs::path full = fs::canonical(at, ec);
  if (ec) return std::unexpected(display(at) + ": " + ec.message());
  // A dot segment in the missing tail can't be resolved against the disk, so ".." there could lead
  // out of the workspace after the check below had passed.
  for (const std::string& name : names)
    if (name == "." || name == "..") return std::unexpected(not_inside);
  for (auto it = names.rbegin(); it != names.rend(); ++it) full /= *it;

  auto f = full.begin();
  // Compared part by part, not as text, so that /work2/x isn't taken to lie inside /work. When the
  // loop ends, f stands at the first part below the workspace.
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == full.end() || *f != *r) return std::unexpected(not_inside);
  }
  std::string relative;
  for (; f != full.end(); ++f) {
    // A folder whose name is not text (met through a link) would be written down as another name,
    // and the plug-in put into a new folder of that name.
    if (!protocol::names::is_valid_utf8(f->string())) return std::unexpected(not_inside);
    const std::string part = f->string();
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return std::unexpected(not_inside);
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (relative.empty()) return std::unexpected(not_inside);
  return relative;
}

namespace apply {

// No value means there is nothing special about the file; "upToDate" and "unknown" both read that
// way. Any name not listed here, an empty one included, becomes NamingIssue, which classify turns
// into a blocker for a file that isn't ignored, so a state this code doesn't know stops the plan.
std::optional<FileState> read_file_state(std::string_view name, const json::Value* detail) {
  using Kind = FileState::Kind;
  if (name == "upToDate" || name == "unknown") return std::nullopt;
  FileState s;
  if (name == "modified") {
    s.kind = Kind::Modified;
  } else if (name == "outdated") {
    s.kind = Kind::Outdated;
    // A missing revision, or one that isn't an unsigned number, leaves the field at its default;
    // the file still counts as outdated.
    if (const json::Value* head = detail ? detail->find("headRevision") : nullptr; head && head->if_u64())
      s.head_revision = *head->if_u64();
    s.with_changes = bool_member(detail, "withChanges");
  } else if (name == "checkedOutByMe") {
    s.kind = Kind::CheckedOutByMe;
    s.modified = bool_member(detail, "modified");
  } else if (name == "lockedByOther") {
    s.kind = Kind::LockedByOther;
    s.holder = text_member(detail, "holder");
    if (detail != nullptr)
      if (const std::string* shown = string_member(*detail, "holderDisplayName")) s.holder_display_name = *shown;
  } else if (name == "lockedByMeElsewhere") {
    s.kind = Kind::LockedByMeElsewhere;
    s.device_name = text_member(detail, "deviceName");
  } else if (name == "markedForAdd") {
    s.kind = Kind::MarkedForAdd;
  } else if (name == "markedForDelete") {
    s.kind = Kind::MarkedForDelete;
  } else if (name == "notAdded") {
    s.kind = Kind::NotAdded;
  } else if (name == "movedHere") {
    s.kind = Kind::MovedHere;
    s.from = text_member(detail, "from");
    s.detected = bool_member(detail, "detected");
  } else if (name == "movedAway") {
    s.kind = Kind::MovedAway;
    s.to = text_member(detail, "to");
  } else {
    s.kind = Kind::NamingIssue;
    s.reason = text_member(detail, "reason");
  }
  return s;
}

// Gives nothing for elements without a path or outside the prefix. The prefix must end in a slash:
// with "Plugins/A/", a file in Plugins/AB is left out.
std::optional<PlanFileEntry> read_file_entry(std::string_view prefix, const ignore::Rules& rules,
                                             const json::Value& element) {
  const std::string* path = string_member(element, "path");
  if (path == nullptr || !path->starts_with(prefix)) return std::nullopt;
  PlanFileEntry entry;
  entry.path = *path;
  const json::Value* revision = element.find("revision");
  // A revision on the server is what makes a file tracked; a null one counts the same as none.
  entry.tracked = revision != nullptr && !revision->is_null();
  entry.ignored = rules.is_ignored(*path);
  const std::string* state = string_member(element, "state");
  const json::Value* detail = element.find("detail");
  entry.state = read_file_state(state ? std::string_view(*state) : std::string_view(),
                                detail && detail->is_object() ? detail : nullptr);
  return entry;
}

// Decides what happens to each file from three facts: whether the payload has it, whether the
// server tracks it and which state it is in. An empty payload therefore describes a removal. The
// result's write list holds paths relative to the target, while its other path lists hold paths
// relative to the workspace. It touches neither disk nor service.
InstallPlan classify(std::string_view relative_target, const std::vector<PlanFileEntry>& entries,
                     const std::set<std::string>& payload, const IgnoreTest& ignored) {
  using Kind = FileState::Kind;
  InstallPlan plan;
  const std::string prefix = std::string(relative_target) + "/";
  // A folder below the target that holds a plug-in descriptor other than ours (and not one of the
  // payload's own) is another plug-in's, as when our descriptor was put straight into Plugins: its
  // files are none of this plan's business, whatever their state. For a Unity package (a package.json
  // at the top of the target or of the payload) a folder below holding a package.json is another
  // package, as when our package was put straight into Packages beside the embedded ones.
  bool unity = payload.contains("package.json");
  for (const PlanFileEntry& entry : entries) unity = unity || entry.path == prefix + "package.json";
  // The transparent comparison lets the lookup below search with a string_view without building a
  // string for each folder.
  std::set<std::string, std::less<>> other_plugins;
  for (const PlanFileEntry& entry : entries) {
    if (!entry.path.starts_with(prefix)) continue;
    const std::string_view relative = std::string_view(entry.path).substr(prefix.size());
    const std::size_t slash = relative.rfind('/');
    // A descriptor at the top of the target has no slash and so never marks a separate folder;
    // that one belongs to the plug-in being replaced.
    if (slash == std::string_view::npos || payload.contains(std::string(relative))) continue;
    const std::string_view name = relative.substr(slash + 1);
    if ((name.ends_with(".uplugin") && name != "NorvaneIntegration.uplugin") || (unity && name == "package.json"))
      other_plugins.insert(std::string(relative.substr(0, slash)));
  }
  // Tries each parent folder from the outside in. With "Foo" in the set, "Foo/Source/a.cpp" gives
  // "Foo" at the first slash; "a.cpp" has no slash and gives nothing.
  const auto other_plugin_of = [&](std::string_view relative) -> std::optional<std::string_view> {
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', slash + 1))
      if (other_plugins.contains(relative.substr(0, slash))) return relative.substr(0, slash);
    return std::nullopt;
  };
  std::set<std::string> seen;
  bool any_entry = false, all_ignored = true;
  for (const PlanFileEntry& entry : entries) {
    if (!entry.path.starts_with(prefix)) continue;
    const std::string relative = entry.path.substr(prefix.size());
    // Skipped before seen, any_entry and all_ignored change, so another plug-in's files don't
    // influence whether ours counts as ignored.
    if (other_plugin_of(relative)) continue;
    seen.insert(relative);
    any_entry = true;
    all_ignored = all_ignored && entry.ignored;
    const bool in_payload = payload.contains(relative);
    // Ignored files stay out of the service commands whatever their state. One in the payload is
    // simply overwritten by the copy; one that isn't is an old file and is removed from the disk.
    if (entry.ignored) {
      if (!in_payload) plan.remove_local.push_back(entry.path);
      continue;
    }
    const std::optional<Kind> kind = entry.state ? std::optional<Kind>(entry.state->kind) : std::nullopt;
    // Reads *kind, so it may be called only from branches where a state is present; the tests for
    // a missing kind come first in both chains.
    const auto blocker_p = [&] { plan.blockers.push_back(pending_change(entry.path, state_name(*kind))); };
    if (entry.tracked) {
      // An unchanged or locally modified file is checked out if the payload will overwrite it and
      // deleted through the service if the payload no longer has it.
      if (!kind || *kind == Kind::Modified) {
        (in_payload ? plan.checkout : plan.delete_).push_back(entry.path);
      } else if (*kind == Kind::CheckedOutByMe) {
        // A file already checked out here needs no second check-out before it is overwritten, so
        // the payload case adds nothing.
        if (!in_payload) plan.delete_.push_back(entry.path);
      } else if (*kind == Kind::MarkedForDelete) {
        // A pending delete agrees with the plan when the payload lacks the file. When the payload
        // has it, writing it would contradict that delete, so it blocks.
        if (in_payload) blocker_p();
      } else if (*kind == Kind::LockedByOther) {
        // A lock held elsewhere blocks even when the payload doesn't have the file, because the
        // delete would need the file as well.
        plan.blockers.push_back(entry.path + " is checked out by " + entry.state->holder + ".");
      } else if (*kind == Kind::LockedByMeElsewhere) {
        plan.blockers.push_back(entry.path + " is checked out by you on " + entry.state->device_name + ".");
      } else {
        blocker_p();
      }
    } else {
      // The server has no copy of these, so a leftover is removed from the disk alone, without a
      // delete command.
      if (!kind || *kind == Kind::NotAdded) {
        (in_payload ? plan.add : plan.remove_local).push_back(entry.path);
      } else if (*kind == Kind::MarkedForAdd) {
        // A leftover that was marked for add needs both steps: revert takes the mark away and
        // remove_local takes the file. One in the payload keeps its mark and only gets new
        // content.
        if (!in_payload) {
          plan.revert.push_back(entry.path);
          plan.remove_local.push_back(entry.path);
        }
      } else {
        blocker_p();
      }
    }
  }
  // Written there, the payload would land among that other plug-in's files, or over them.
  for (const std::string& path : payload)
    if (const auto other = other_plugin_of(path))
      plan.blockers.push_back(join_relative(relative_target, path) + " would be written into another plugin's folder " +
                              join_relative(relative_target, *other) + "; install into a folder of its own.");
  if (!plan.blockers.empty()) {
    // A blocked plan carries nothing but its blockers, so no half of it can be shown or run as if
    // it were usable.
    InstallPlan blocked;
    blocked.blockers = std::move(plan.blockers);
    return blocked;
  }
  bool payload_ignored = true;
  for (const std::string& path : payload) {
    plan.write.push_back(path);
    const std::string full = join_relative(relative_target, path);
    const bool is_ignored = ignored(full);
    payload_ignored = payload_ignored && is_ignored;
    // Files in seen were settled in the loop above; adding them here would list some twice. What
    // remains is new to the workspace, and is added unless the rules ignore its full path.
    if (!seen.contains(path) && !is_ignored) plan.add.push_back(full);
  }
  // The additions come from two loops, first existing files and then new ones, so they are sorted
  // into one order here.
  std::sort(plan.add.begin(), plan.add.end());
  // True when every existing file and every payload file is ignored, which means the server won't
  // record the change. The first test keeps an empty target with an empty payload from counting as
  // ignored.
  plan.ignored_only = (any_entry || !payload.empty()) && all_ignored && payload_ignored;
  return plan;
}

// The answer has two layers: the request itself can fail, and a delivered reply carries an
// envelope under "data" with its own "ok", "error" and "data". Success returns the inner data, or
// null if there is none. An envelope that is missing, or has no true "ok" and no error text, gives
// the general failure below.
std::expected<json::Value, std::string> run_command(ServiceRequester& requester, const std::string& workspace,
                                                    const std::vector<std::string>& argv) {
  json::Value::Array args(argv.begin(), argv.end());
  auto reply = requester.request(
      object_of({{"op", "command"}, {"argv", std::move(args)}, {"cwd", workspace}, {"env", json::Value::Object{}}}));
  if (!reply) return std::unexpected(reply.error());
  const json::Value* envelope = reply->find("data");
  if (envelope != nullptr && envelope->is_object()) {
    const json::Value* ok = envelope->find("ok");
    if (ok != nullptr && ok->if_bool() != nullptr && *ok->if_bool()) {
      const json::Value* data = envelope->find("data");
      return data == nullptr ? json::Value() : *data;
    }
    if (const std::string* error = string_member(*envelope, "error")) return std::unexpected(*error);
  }
  return std::unexpected("the command failed");
}

// Runs one command over all the paths at once, each written from the workspace root: "Plugins/A/x"
// becomes "//Plugins/A/x". With no paths it succeeds without sending anything, so callers can pass
// empty lists.
std::expected<void, std::string> run_on_paths(ServiceRequester& requester, const std::string& workspace,
                                              std::string_view command, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::vector<std::string> argv{std::string(command)};
  for (const std::string& path : paths) argv.push_back("//" + path);
  auto result = run_command(requester, workspace, argv);
  if (!result) return std::unexpected(std::string(command) + " failed: " + result.error());
  // A check-out can report success and still list files it left out, so its data is examined
  // before the caller starts to overwrite anything.
  if (command == "checkout") {
    if (auto conflicts = checkout_conflicts(*result); !conflicts.empty())
      return std::unexpected("checkout failed: " + join_lines(conflicts));
  }
  return {};
}

// Collects everything classify needs and changes no workspace file itself. Without a package the
// payload stays empty, and the plan becomes a removal of what is under the target.
std::expected<InstallPlan, std::string> build_plan(ServiceRequester& requester, const fs::path& workspace,
                                                   const std::string& relative_target,
                                                   const std::optional<fs::path>& package) {
  if (!plain_relative_path(relative_target))
    return std::unexpected(relative_target + " is not a folder inside the workspace.");
  const std::string w = display(workspace);
  // The refresh comes first so that the tree asked for next reflects the disk as it is now.
  if (auto refreshed = requester.request(object_of({{"op", "refresh"}, {"workspace", w}})); !refreshed)
    return std::unexpected(refreshed.error());
  auto tree = requester.request(object_of({{"op", "tree"}, {"workspace", w}}));
  if (!tree) return std::unexpected(tree.error());
  // Without the service's list every tracked file would look untracked: fail rather than plan blind.
  const json::Value* ok = tree->find("ok");
  if (ok == nullptr || ok->if_bool() == nullptr || !*ok->if_bool()) {
    const std::string* error = string_member(*tree, "error");
    return std::unexpected(error ? *error : std::string("The service couldn't list the workspace's files."));
  }
  const json::Value* data = tree->find("data");
  const json::Value* files = data ? data->find("files") : nullptr;
  if (files == nullptr || files->if_array() == nullptr)
    return std::unexpected("The service's list of the workspace's files came back without its files.");

  std::string rules_text;
  // Failing to print the ignore file doesn't fail the plan; the rules are then parsed from the
  // empty text.
  if (auto printed = run_command(requester, w, {"print", "//ignore.txt"}); printed && printed->is_object())
    if (const std::string* text = string_member(*printed, "text")) rules_text = *text;
  const ignore::Rules rules = ignore::Rules::parse(rules_text);

  const std::string prefix = relative_target + "/";
  std::vector<PlanFileEntry> entries;
  std::set<std::string> known;
  for (const json::Value& element : *files->if_array()) {
    auto entry = read_file_entry(prefix, rules, element);
    if (!entry) continue;
    // One odd path fails the whole plan. These paths later go into commands and file removals, and
    // skipping the entry would leave a listed file out of the plan unnoticed.
    if (!plain_relative_path(std::string_view(entry->path).substr(prefix.size())))
      return std::unexpected("The service listed " + entry->path + ", which isn't a plain path inside " +
                             relative_target + ".");
    known.insert(entry->path);
    entries.push_back(std::move(*entry));
  }
  std::vector<std::string> on_disk;
  list_files_under(workspace / relative_target, "", on_disk);
  std::sort(on_disk.begin(), on_disk.end());
  for (const std::string& path : on_disk) {
    const std::string full = join_relative(relative_target, path);
    // A file on the disk that the service didn't list still gets an entry, without a state, so
    // that classify can see leftovers the service says nothing about.
    if (!known.contains(full)) entries.push_back(PlanFileEntry{full, std::nullopt, false, true});
  }
  // Service entries and disk entries were appended one after the other. Sorting by path gives the
  // plan's lists and blockers one steady order whichever source a file came from.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PlanFileEntry& a, const PlanFileEntry& b) { return a.path < b.path; });

  std::set<std::string> payload;
  if (package) {
    std::vector<std::string> listed;
    list_files_under(*package, "", listed);
    payload.insert(listed.begin(), listed.end());
    // An install with nothing to write would be a removal: every file of the plug-in already there
    // marked for delete or taken from the disk, and the answer still "Installed".
    if (payload.empty()) return std::unexpected("The plugin package " + display(*package) + " holds no files.");
  }
  return classify(relative_target, entries, payload,
                  [&rules](std::string_view path) { return rules.is_ignored(path); });
}

// Carries out a plan in an order that matters: check out, copy, delete, revert, remove, refresh,
// add, prune. The first failure returns at once and leaves the earlier steps done. Copying waits
// for the check-out, because a conflict must stop the run before any file is overwritten; the
// deletions wait for the copy, so a failed copy leaves the old files unmarked.
std::expected<void, std::string> apply_plan(ServiceRequester& requester, const fs::path& workspace,
                                            const std::string& relative_target, const InstallPlan& plan,
                                            const std::optional<fs::path>& package) {
  if (!plan.blockers.empty()) return std::unexpected(join_lines(plan.blockers));
  const std::string w = display(workspace);
  if (auto r = run_on_paths(requester, w, "checkout", plan.checkout); !r) return r;
  if (package) {
    if (auto r = copy_files(*package, workspace, relative_target, plan.write); !r)
      return std::unexpected("Copying the plugin failed: " + r.error());
  }
  if (auto r = run_on_paths(requester, w, "delete", plan.delete_); !r) return r;
  // Must come before remove_files: a leftover marked for add is in both lists, and its mark is
  // taken back while the file is still there.
  if (auto r = run_on_paths(requester, w, "revert", plan.revert); !r) return r;
  if (auto r = remove_files(workspace, plan.remove_local); !r)
    return std::unexpected("Removing old files failed: " + r.error());
  // The disk has changed since the plan was made, so the service looks again before it is asked to
  // add files that were copied just now.
  if (auto refreshed = requester.request(object_of({{"op", "refresh"}, {"workspace", w}})); !refreshed)
    return std::unexpected(refreshed.error());
  if (auto r = run_on_paths(requester, w, "add", plan.add); !r) return r;
  // Runs last and reports nothing, since a folder left behind doesn't make the installation a
  // failure.
  prune_empty_folders(workspace, relative_target);
  return {};
}

}  // namespace apply

namespace {

// Empty unless set_before_rename_for_testing has filled it; copy_files tests it before each call.
std::function<void(const std::string&)> copy_before_rename_hook;

// The temporary copies of the copies running now in this program. Each copy_files call holds a slot
// for as long as it runs: slot 0 names its files "." + name + ".norvane-" + process id, slot n adds
// "-" + n. Two installs at once in one program then never share a temporary file: sharing one, the
// second would replace the first's copy under it, the first would rename the second's half-written
// file into place, and the second's own rename would fail with half its payload written.
class CopySlot {
 public:
  // Takes the lowest free number. With 0 and 1 in use the next copy gets 2; once 0 is given back,
  // the copy after that gets 0 again.
  CopySlot() {
    const std::lock_guard held(lock());
    while (in_use().contains(number_)) ++number_;
    in_use().insert(number_);
  }
  ~CopySlot() {
    const std::lock_guard held(lock());
    in_use().erase(number_);
  }
  CopySlot(const CopySlot&) = delete;
  CopySlot& operator=(const CopySlot&) = delete;

  // For process 41, slot 0 gives ".norvane-41" and slot 2 gives ".norvane-41-2".
  std::string suffix() const {
    std::string out = ".norvane-" + std::to_string(::getpid());
    if (number_ != 0) out += "-" + std::to_string(number_);
    return out;
  }

 private:
  // Function-local statics are created on first use, so the lock and the set exist whenever a slot
  // is first made. Both in_use() calls run with this lock held.
  static std::mutex& lock() {
    static std::mutex slots_lock;
    return slots_lock;
  }
  static std::set<unsigned>& in_use() {
    static std::set<unsigned> slots;
    return slots;
  }
  unsigned number_ = 0;
};

std::string failure(std::string_view path, const std::error_code& ec) {
  return std::string(path) + ": " + ec.message();
}

// The workspace root opened by its resolved path: the relative paths were made against it.
std::expected<platform::UniqueFd, std::string> open_workspace(const fs::path& workspace) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(workspace, ec);
  if (ec) return std::unexpected(failure(display(workspace), ec));
  auto root = platform::open_root(resolved);
  if (!root) return std::unexpected(failure(display(workspace), root.error()));
  return std::move(*root);
}

// Copies one open regular file into a new file in an open folder.
std::error_code copy_into(int source, int folder, const std::string& name) {
  // The source's mode is read from the open file, not by name, so it belongs to the same file as
  // the bytes. Only the nine permission bits are carried over: 0444 becomes 0644 with the owner's
  // write bit added, while 0755 stays as it is.
  struct stat st {};
  if (::fstat(source, &st) != 0) return {errno, std::system_category()};
  auto out = platform::create_file_at(folder, name);
  if (!out) return out.error();
  char buffer[65536];
  for (;;) {
    // A read may return less than the buffer holds, and only 0 means the end. An interrupted read
    // is repeated, since it says nothing about the file.
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::system_category()};
    if (n == 0) break;
    if (auto ec = platform::write_all(out->get(), std::string_view(buffer, static_cast<std::size_t>(n)))) return ec;
  }
  // The payload's permission bits, and the owner may always write the copy.
  if (::fchmod(out->get(), (st.st_mode & 0777) | S_IWUSR) != 0) return {errno, std::system_category()};
  // Synced while the file still has its temporary name, so a failure here is reported before
  // copy_files puts the copy in place.
  return platform::sync_file(out->get());
}

// Works from the bottom up: in A/B with both empty, B goes first, which leaves A empty for its own
// turn. A folder that still holds something stays, and one that can't be listed is left alone;
// neither is an error.
void prune_in(int folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.info.kind != platform::EntryKind::Folder) continue;
    if (auto sub = platform::open_subfolder(folder, entry.name)) prune_in(sub->get());
    (void)platform::remove_empty_folder_at(folder, entry.name);
  }
}

}  // namespace

// Each file is written under a temporary name in its destination folder and then renamed over the
// old one, so a failed read or write leaves the old file whole. A failure ends the run, and files
// renamed before it keep their new content.
std::expected<void, std::string> copy_files(const fs::path& package, const fs::path& workspace,
                                            const std::string& relative_target, const std::vector<std::string>& paths) {
  // The package is the program's own payload and was listed through any link on its way: open it the
  // same way. Its files are still opened beneath it, following no link.
  std::error_code resolved;
  const fs::path package_dir = fs::canonical(package, resolved);
  if (resolved) return std::unexpected(failure(display(package), resolved));
  auto package_root = platform::open_root(package_dir);
  if (!package_root) return std::unexpected(failure(display(package), package_root.error()));
  auto root = open_workspace(workspace);
  if (!root) return std::unexpected(root.error());
  // Held until the function returns, so the suffix stays reserved for every file of this copy.
  const CopySlot slot;
  const std::string suffix = slot.suffix();
  // The descriptor names the release the folder holds: written before the rest, a copy that failed
  // part-way would show the new release installed over the old files. It goes last.
  std::vector<std::string> ordered = paths;
  // Only the whole path counts: "Sub/package.json" stays among the ordinary files. The others keep
  // their order, so [package.json, a, b] becomes [a, b, package.json].
  std::stable_partition(ordered.begin(), ordered.end(), [](const std::string& path) {
    return path != "NorvaneIntegration.uplugin" && path != "package.json";
  });
  for (const std::string& path : ordered) {
    const std::string destination = join_relative(relative_target, path);
    if (!plain_relative_path(relative_target) || !plain_relative_path(path))
      return std::unexpected(destination + ": not a plain path inside the plugin folder");
    auto source = platform::open_regular_beneath(package_root->get(), path);
    if (!source) return std::unexpected(failure(display(package / path), source.error()));
    // For "Plugins/N/a.cpp" the folder opened is "Plugins/N" and the name is "a.cpp"; the steps
    // below use the open folder with a bare name.
    const auto [parent, name] = platform::split_parent(destination);
    auto folder = platform::open_folder_beneath(root->get(), parent, true);
    if (!folder) return std::unexpected(failure(display(workspace / std::string(parent)), folder.error()));
    const std::string temp = "." + std::string(name) + suffix;
    // What stands at the temporary name is not the copy (a link, or a second name of another file):
    // written through, it would rewrite that other file. It is replaced by a file of our own.
    if (auto ec = platform::remove_file_at(folder->get(), temp); ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(failure(display(workspace / std::string(parent) / temp), ec));
    if (auto ec = copy_into(source->get(), folder->get(), temp)) {
      (void)platform::remove_file_at(folder->get(), temp);
      return std::unexpected(failure(display(workspace / destination), ec));
    }
    // Called when the copy is complete but the old file is still in place, which is the moment a
    // test needs to step in.
    if (copy_before_rename_hook) copy_before_rename_hook(temp);
    if (auto ec = platform::rename_at(folder->get(), temp, name)) {
      (void)platform::remove_file_at(folder->get(), temp);
      return std::unexpected(failure(display(workspace / destination), ec));
    }
  }
  return {};
}

// Removes files given relative to the workspace and treats one that is already gone as done, so a
// removal that stopped part-way can be run again. Each path is checked on its turn, so files ahead
// of a refused path have already been removed.
std::expected<void, std::string> remove_files(const fs::path& workspace, const std::vector<std::string>& paths) {
  auto root = open_workspace(workspace);
  if (!root) return std::unexpected(root.error());
  for (const std::string& path : paths) {
    if (!plain_relative_path(path)) return std::unexpected(path + ": not a plain path inside the workspace");
    const auto [parent, name] = platform::split_parent(path);
    auto folder = platform::open_folder_beneath(root->get(), parent, false);
    if (!folder) {
      // A missing parent folder means the file can't be there either; any other error opening it
      // is a real failure.
      if (folder.error() == std::errc::no_such_file_or_directory) continue;  // already gone
      return std::unexpected(failure(display(workspace / path), folder.error()));
    }
    auto look = platform::look_beneath(folder->get(), name);
    if (!look) continue;  // already gone
    if (auto ec = platform::remove_file_at(folder->get(), std::string(name)))
      return std::unexpected(failure(display(workspace / path), ec));
  }
  return {};
}

// The hook is shared by every copy in the program until it is replaced; passing an empty function
// turns it off.
void set_before_rename_for_testing(std::function<void(const std::string& temporary)> hook) {
  copy_before_rename_hook = std::move(hook);
}

// Removes empty folders below the target and then the target itself if nothing is left in it; the
// folder above it isn't touched. Every failure is passed over in silence, because this is only
// tidying after the real work.
void prune_empty_folders(const fs::path& workspace, const std::string& relative_target) {
  if (!plain_relative_path(relative_target)) return;
  auto root = open_workspace(workspace);
  if (!root) return;
  const auto [parent, name] = platform::split_parent(relative_target);
  auto folder = platform::open_folder_beneath(root->get(), parent, false);
  if (!folder) return;
  if (auto target = platform::open_subfolder(folder->get(), std::string(name))) prune_in(target->get());
  (void)platform::remove_empty_folder_at(folder->get(), std::string(name));
}

}  // namespace norvane::desktop::engine
