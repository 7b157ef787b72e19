#include "import.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "names.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"

namespace norvane::import {
namespace {

namespace fs = std::filesystem;

// The workspace path of `into` without leading or trailing "/" and empty segments, or none when it
// leaves the workspace.
std::optional<std::string> clean_into(const std::string& into) {
  if (!into.empty() && into.front() == '/') return std::nullopt;
  if (into.find('\\') != std::string::npos) return std::nullopt;
  if (into.size() >= 2 && into[1] == ':') return std::nullopt;  // a drive
  std::string out;
  std::size_t start = 0;
  while (start <= into.size()) {
    std::size_t end = into.find('/', start);
    if (end == std::string::npos) end = into.size();
    const std::string segment = into.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    if (segment == "." || segment == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// No existing segment of `relative` beneath the root may be a link.
bool free_of_links(int root, const std::string& relative) {
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    auto info = platform::look_beneath(root, relative.substr(0, end));
    if (!info) return info.error() == std::errc::no_such_file_or_directory;
    if (info->kind == platform::EntryKind::Link) return false;
    start = end + 1;
  }
  return true;
}

std::string replaced_text(const fs::path& name) {
  return protocol::names::to_valid_utf8(name.string());
}

std::string temp_name(std::string_view kind) {
  std::uint8_t bytes[6];
  (void)platform::random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".norvane-";
  out += kind;
  out += '-';
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Whether `path` is `folder` or lies inside it, component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

struct Copier {
  ImportOutcome& outcome;
  // Where the copy is written (canonical folder of the workspace joined with the copy's name).
  fs::path copy;

  void error(const std::string& path, const std::string& text) { outcome.errors.push_back({path, text}); }

  // The content is written under a temporary name (which scans pass over) and takes the file's name
  // only once it is all there, so a copy that fails or is cut short never shows as a whole file.
  bool copy_file(const fs::path& source, int folder, const std::string& name, const std::string& path) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      error(path, platform::error_text(std::error_code(errno, std::system_category())));
      return false;
    }
    const std::string part = temp_name("copy");
    auto out = platform::create_file_at(folder, part);
    if (!out) {
      error(path, platform::error_text(out.error()));
      return false;
    }
    const auto fail = [&](const std::string& text) {
      *out = platform::UniqueFd();
      (void)platform::remove_file_at(folder, part);
      error(path, text);
      return false;
    };
    std::vector<char> buffer(1 << 20);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      if (auto e = platform::write_all(out->get(), std::string_view(buffer.data(), got)))
        return fail(platform::error_text(e));
    }
    if (in.bad()) return fail("the file could not be read");
    // On disk before it takes the name: after a power cut the name holds the whole file or none of it,
    // and a replaced file's old content is removed only once this is so.
    if (auto e = platform::sync_file(out->get())) return fail(platform::error_text(e));
    *out = platform::UniqueFd();
    // Never over a file made at the name meanwhile: a taken name was passed over before the copy.
    if (auto e = platform::rename_between(folder, part, folder, name)) return fail(platform::error_text(e));
    outcome.copied.push_back(path);
    return true;
  }

  // Copies `source` as the entry `name` of the open folder, with an explicit stack so deep trees do
  // not exhaust the thread's stack; a folder met again through a link is an error, not a loop.
  bool copy_tree(const fs::path& source, int folder, const std::string& name, const std::string& path) {
    struct Pending {
      fs::path source;
      std::shared_ptr<platform::UniqueFd> parent;
      std::string name, path;
      // The canonical folders this item lies in, outermost first: meeting one of them again is a loop.
      std::shared_ptr<const std::vector<fs::path>> above;
    };
    bool all = true;
    std::vector<Pending> stack;
    auto again = platform::open_folder_beneath(folder, "", false);
    if (!again) {
      error(path, platform::error_text(again.error()));
      return false;
    }
    auto top = std::make_shared<platform::UniqueFd>(std::move(*again));
    stack.push_back({source, top, name, path, std::make_shared<const std::vector<fs::path>>()});
    while (!stack.empty()) {
      Pending item = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      const auto status = fs::status(item.source, ec);
      if (ec) {
        error(item.path, platform::error_text(ec));
        all = false;
        continue;
      }
      if (!fs::is_directory(status)) {
        // A named pipe would be waited on for ever and a device (a link to /dev/zero) read without
        // end: only files are copied, as the system's own file copy does.
        if (!fs::is_regular_file(status)) {
          error(item.path, platform::error_text(std::make_error_code(std::errc::not_supported)));
          all = false;
          continue;
        }
        all = copy_file(item.source, item.parent->get(), item.name, item.path) && all;
        continue;
      }
      const fs::path canonical = fs::canonical(item.source, ec);
      const bool known = !ec;
      if (!ec && std::find(item.above->begin(), item.above->end(), canonical) != item.above->end()) {
        error(item.path, "this folder holds itself, reached through a link");
        all = false;
        continue;
      }
      // A link to the folder being written (or to one holding it) would copy the copy again, level
      // after level, until the path is too long.
      if (!ec && (inside(canonical, copy) || inside(copy, canonical))) {
        error(item.path, "this folder holds the copy itself, reached through a link");
        all = false;
        continue;
      }
      auto sub = platform::open_folder_beneath(item.parent->get(), item.name, true);
      if (!sub) {
        error(item.path, platform::error_text(sub.error()));
        all = false;
        continue;
      }
      std::vector<std::pair<std::string, fs::path>> children;
      fs::directory_iterator it(item.source, ec);
      if (ec) {
        error(item.path, platform::error_text(ec));
        all = false;
        continue;
      }
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        children.emplace_back(it->path().filename().string(), it->path());
      }
      if (ec) {
        error(item.path, platform::error_text(ec));
        all = false;
      }
      std::sort(children.begin(), children.end());
      auto shared = std::make_shared<platform::UniqueFd>(std::move(*sub));
      auto above = item.above;
      if (known) {
        auto longer = std::make_shared<std::vector<fs::path>>(*item.above);
        longer->push_back(canonical);
        above = std::move(longer);
      }
      // Pushed in reverse so the entries are copied in name order.
      for (auto c = children.rbegin(); c != children.rend(); ++c) {
        stack.push_back({c->second, shared, c->first, item.path + "/" + replaced_text(c->first), above});
      }
    }
    return all;
  }
};

}  // namespace

std::expected<std::string, std::string> resolve_workspace_folder(const std::string& root, const std::string& into) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(root + ": " + platform::error_text(ec));
  const auto relative = clean_into(into);
  if (!relative) return std::unexpected(std::string(kNotAFolder));
  auto root_fd = platform::open_root(canonical);
  if (!root_fd) return std::unexpected(root + ": " + platform::error_text(root_fd.error()));
  if (!free_of_links(root_fd->get(), *relative)) return std::unexpected(std::string(kNotAFolder));
  return relative->empty() ? canonical.string() : (canonical / *relative).string();
}

ImportOutcome copy_sources(const std::string& root, const std::string& into, const std::vector<std::string>& sources,
                           bool probe, bool replace) {
  ImportOutcome outcome;
  auto target_folder = resolve_workspace_folder(root, into);
  if (!target_folder) {
    outcome.errors.push_back({into, target_folder.error()});
    return outcome;
  }
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;
  const std::string prefix = *clean_into(into);
  auto root_fd = platform::open_root(canonical_root);
  if (!root_fd) {
    outcome.errors.push_back({into, platform::error_text(root_fd.error())});
    return outcome;
  }
  for (const auto& source_text : sources) {
    // The system reads a path only up to a NUL byte: "a.png\0.x" would copy "a.png" under that name.
    if (source_text.find('\0') != std::string::npos) {
      outcome.errors.push_back({source_text, platform::error_text(std::make_error_code(std::errc::invalid_argument))});
      continue;
    }
    fs::path source(source_text);
    // A trailing "/" or "/." names the folder before it.
    while (!source.empty() && (!source.has_filename() || source.filename() == ".") && source.has_relative_path())
      source = source.parent_path();
    const fs::path last = source.filename();
    if (last.empty() || last == "." || last == ".." || !source.has_relative_path()) {
      outcome.errors.push_back({source_text, std::string(kNoName)});
      continue;
    }
    const std::string name = replaced_text(last);
    const fs::path canonical_source = fs::canonical(source, ec);
    if (!ec && (inside(canonical_source, canonical_root) || inside(fs::path(*target_folder), canonical_source))) {
      outcome.skipped.push_back(name);
      continue;
    }
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    auto present = platform::look_beneath(root_fd->get(), path);
    if (present && probe) {
      outcome.collisions.push_back(path);
      continue;
    }
    if (present && !replace) {
      outcome.skipped.push_back(path);
      continue;
    }
    if (probe) continue;
    auto folder = platform::open_folder_beneath(root_fd->get(), prefix, true);
    if (!folder) {
      outcome.errors.push_back({path, platform::error_text(folder.error())});
      continue;
    }
    if (!present) {
      Copier{outcome, fs::path(*target_folder) / name}.copy_tree(source, folder->get(), name, path);
      continue;
    }
    // Replacing: the new content is copied beside the old under a temporary name and only then takes
    // its place, so a failed copy leaves the old content as it was.
    ImportOutcome attempt;
    const std::string fresh = temp_name("import");
    const bool complete =
        Copier{attempt, fs::path(*target_folder) / fresh}.copy_tree(source, folder->get(), fresh, path);
    outcome.errors.insert(outcome.errors.end(), attempt.errors.begin(), attempt.errors.end());
    if (!complete) {
      (void)platform::remove_tree_at(folder->get(), fresh);
      continue;
    }
    const std::string aside = temp_name("replaced");
    if (auto e = platform::rename_at(folder->get(), name, aside)) {
      outcome.errors.push_back({path, platform::error_text(e)});
      (void)platform::remove_tree_at(folder->get(), fresh);
      continue;
    }
    if (auto e = platform::rename_at(folder->get(), fresh, name)) {
      outcome.errors.push_back({path, platform::error_text(e)});
      (void)platform::rename_at(folder->get(), aside, name);
      (void)platform::remove_tree_at(folder->get(), fresh);
      continue;
    }
    // The new name is made durable before the old content goes; a folder that can't be flushed loses
    // only the early flush.
    (void)platform::sync_folder(fs::path(*target_folder));
    outcome.copied.insert(outcome.copied.end(), attempt.copied.begin(), attempt.copied.end());
    // The new content is in place either way; old content that stays behind is said, not hidden.
    if (auto e = platform::remove_tree_at(folder->get(), aside))
      outcome.errors.push_back({path, platform::error_text(e)});
  }
  return outcome;
}

std::expected<std::string, std::string> make_folder(const std::string& root, const std::string& path_text) {
  if (!path_text.empty() && path_text.front() == '/') return std::unexpected(std::string(kNotAFolder));
  std::string path = path_text;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (auto rule = protocol::names::validate_path(path)) return std::unexpected(std::string(*rule));
  if (auto rule = protocol::names::check_windows_name(path)) return std::unexpected(path + " can't be used: " + *rule);
  auto resolved = resolve_workspace_folder(root, path);
  std::error_code ec;
  auto root_fd = platform::open_root(fs::canonical(root, ec));
  if (!resolved) {
    // A link at the folder's own place is refused as a folder, but it takes the name all the same; a
    // link further up the path is never looked through.
    if (!ec && root_fd && platform::look_beneath(root_fd->get(), path))
      return std::unexpected(path + " already exists.");
    return std::unexpected(resolved.error());
  }
  if (ec || !root_fd) return std::unexpected(path + ": " + platform::error_text(ec ? ec : root_fd.error()));
  if (platform::look_beneath(root_fd->get(), path)) return std::unexpected(path + " already exists.");
  std::string topmost = path;
  for (std::size_t end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1)) {
    if (!platform::look_beneath(root_fd->get(), path.substr(0, end))) {
      topmost = path.substr(0, end);
      break;
    }
  }
  if (auto made = platform::open_folder_beneath(root_fd->get(), path, true); !made)
    return std::unexpected(path + ": " + platform::error_text(made.error()));
  return topmost;
}

}  // namespace norvane::import
