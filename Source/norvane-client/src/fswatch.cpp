#include "fswatch.h"

namespace norvane::daemon::fswatch {
namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The components of `path` after those of `root`, or none when it is not under the root.
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(p->string());
  }
  return rest;
}

bool root_change_is_lost(const Event& event) {
  return (event.kind == Kind::Modify && event.modify == ModifyKind::Name) || event.kind == Kind::Remove ||
         event.kind == Kind::Other || event.kind == Kind::Any;
}

}  // namespace

bool is_internal_name(std::string_view name) {
  return name.ends_with(".norvane-part") || (name.starts_with('.') && name.find(".norvane-") != std::string_view::npos);
}

void deliver_changes(WatchRegistry& registry, const Notification& notification) {
  std::vector<WatchEntry> entries;
  {
    std::lock_guard lock(registry.mutex);
    entries = registry.entries;
  }
  const auto* event = std::get_if<Event>(&notification);
  for (const auto& entry : entries) {
    const Handler& handler = *entry.handler;
    if (!event) {
      handler(std::nullopt);
      continue;
    }
    std::vector<std::vector<std::string>> selected;
    for (const auto& path : event->paths) {
      if (auto rest = below(path, entry.root)) selected.push_back(std::move(*rest));
    }
    if (!event->paths.empty() && selected.empty()) continue;
    if (event->rescan) {
      handler(std::nullopt);
      continue;
    }
    if (event->kind == Kind::Access) continue;
    std::vector<std::string> touched;
    bool lost = false;
    for (const auto& rest : selected) {
      if (event->kind == Kind::Modify && (event->modify == ModifyKind::Any || event->modify == ModifyKind::Metadata)) {
        fs::path full = entry.root;
        for (const auto& part : rest) full /= part;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(full, ec))) continue;
      }
      if (rest.empty()) {
        if (root_change_is_lost(*event)) {
          lost = true;
          break;
        }
        continue;
      }
      std::string joined;
      for (const auto& part : rest) {
        if (!joined.empty()) joined += '/';
        joined += part;
      }
      if (!valid_utf8(joined)) {
        lost = true;
        break;
      }
      for (auto& c : joined) {
        if (c == '\\') c = '/';
      }
      const std::size_t slash = joined.rfind('/');
      if (is_internal_name(slash == std::string::npos ? joined : std::string_view(joined).substr(slash + 1))) continue;
      touched.push_back(std::move(joined));
    }
    if (lost) {
      handler(std::nullopt);
    } else if (!touched.empty()) {
      handler(touched);
    }
  }
}

}  // namespace norvane::daemon::fswatch
