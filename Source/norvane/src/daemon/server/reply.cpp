/*
 * Turns results from the session, store and workspace code into the values and lines that clients
 * read. It writes reply and failure lines, gives session errors their machine-readable keys,
 * judges a client's version and words the refusal, builds the welcome from the saved registry, and
 * maps file states to message statuses. Nothing is kept between calls: each welcome loads the
 * registry and looks at the workspace folders again.
 */
#include "daemon/server/reply.h"

#include <fmt/format.h>

#include <filesystem>

#include "daemon/messages/reply.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/credentials.h"
#include "store/registry.h"

namespace norvane::daemon::server {

std::string value_line(const json::Value& value) {
  std::string out;
  out.reserve(128);
  // The value is written bare, with no id around it and no line end added.
  out += json::to_json(value);
  return out;
}

std::string failure_line(std::int64_t id, const RequestFailure& failure) {
  return messages::Reply::error_line(id, failure.message, failure.extra);
}

// An error kind without a branch here gives an empty object, not null, so callers can treat the
// result as an object in every case.
json::Value error_keys(const session::SessionError& error) {
  using E = session::SessionError;
  json::Value::Object keys;
  const auto code = [&](std::string_view c) { keys.emplace("code", json::Value(c)); };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches must be `if constexpr`: fields such as `retry_after` exist on one
        // alternative only, and a plain `if` would not compile for the others.
        if constexpr (std::is_same_v<T, E::BadCredentials>) {
          code("bad-credentials");
        } else if constexpr (std::is_same_v<T, E::Throttled>) {
          code("throttled");
          keys.emplace("retryAfter", json::Value(v.retry_after));
        } else if constexpr (std::is_same_v<T, E::DeviceLimit>) {
          code("device-limit");
          json::Value::Array devices;
          for (const auto& d : v.devices) devices.push_back(d.to_value());
          keys.emplace("devices", json::Value(std::move(devices)));
        } else if constexpr (std::is_same_v<T, E::NotSignedIn>) {
          code("not-signed-in");
        } else if constexpr (std::is_same_v<T, E::BadSetupCode>) {
          code("bad-setup-code");
        } else if constexpr (std::is_same_v<T, E::AlreadySetUp>) {
          code("already-set-up");
        } else if constexpr (std::is_same_v<T, E::Client>) {
          const auto* trust = v.error.trust();
          // This leaves only the visitor: a client error that isn't about trust still ends in the
          // empty object below.
          if (!trust) return;
          // Only a changed identity carries details: the expected value, and the presented one
          // under the key `fingerprint`. Other trust errors give the code alone.
          if (const auto* changed = std::get_if<http::TrustError::IdentityChanged>(&trust->v)) {
            code("identity-changed");
            keys.emplace("expected", json::Value(changed->expected));
            keys.emplace("fingerprint", json::Value(changed->presented));
          } else {
            code("untrusted");
          }
        }
      },
      error.v);
  return json::Value(std::move(keys));
}

VersionVerdict compare_client_version(const std::optional<protocol::Version>& client, const protocol::Version& own) {
  // A client that gave no version is treated as older than any.
  if (!client) return VersionVerdict::ClientOlder;
  // Different majors decide at once, whatever the minors: client 2.0 against own 1.9 is newer.
  if (client->major != own.major)
    return client->major > own.major ? VersionVerdict::ClientNewer : VersionVerdict::ClientOlder;
  if (protocol::version::compatible(*client, own)) return VersionVerdict::Compatible;
  // Reached only with equal majors that `compatible` refused. If 1.6 is refused against own 1.4,
  // the client is newer; equal minors would count as older.
  return client->minor > own.minor ? VersionVerdict::ClientNewer : VersionVerdict::ClientOlder;
}

std::string old_client_text(std::string_view client_kind, std::string_view client_version, std::string_view own) {
  // Any kind other than "desktop" gets the command-line wording below. Both texts name the
  // client's version first, then the service's own.
  if (client_kind == "desktop")
    return fmt::format(
        "This app ({}) is older than Norvane's background service ({}), which a newer norvane command started; "
        "update the app.",
        client_version, own);
  return fmt::format("this norvane ({}) is older than the running daemon ({}); update it.", client_version, own);
}

std::string newer_client_text(std::string_view own) {
  return fmt::format("the running daemon ({}) is older than this program; restart it first.", own);
}

void add_server_entry(messages::Welcome& welcome, const store::Store& store, const std::string& origin,
                      const std::string& handle) {
  // Origin and handle are compared as exact text, so handles that differ only in letter case get
  // an entry each.
  for (const auto& s : welcome.servers)
    if (s.host == origin && s.user == handle) return;
  // A remembered sign-in makes the third field true even when the store has no session for the
  // account.
  const bool remembered = credentials::has_remembered(store, origin, handle);
  welcome.servers.push_back({origin, handle, store.has_session(origin, handle) || remembered, remembered});
}

messages::Welcome build_welcome(const store::Store& store) {
  messages::Welcome welcome;
  welcome.daemonVersion = std::string(protocol::version::kCurrentText);
  auto registry = store::load_registry(store.config_dir());
  // A registry that can't be loaded isn't reported here: the welcome goes out with the version and
  // empty lists.
  if (!registry) return welcome;
  const auto& file = registry->file;
  // The current account goes in first, so it leads the list. With ann on A as current and
  // workspaces of ann on A and bo on B, the result is two entries, A then B.
  if (file.current) add_server_entry(welcome, store, file.current->origin, file.current->handle);
  for (const auto& w : file.workspaces) add_server_entry(welcome, store, w.origin, w.handle);
  for (const auto& w : file.workspaces) {
    std::error_code ec;
    // The `error_code` overload doesn't throw for a folder that is missing or can't be read. It
    // gives false, and the workspace stays listed with its last field true.
    const bool folder = std::filesystem::is_directory(w.root, ec);
    welcome.workspaces.push_back({store::path_text(w.root), w.projectName, w.projectId, w.origin, w.handle, !folder});
  }
  return welcome;
}

messages::Welcome build_welcome(const ServiceState& state) {
  return build_welcome(*state.engine->store());
}

messages::FileStatus file_status_for_path(const std::optional<workspace::FileState>& state, bool known) {
  namespace fs = messages::file_status;
  // `known` matters only when there is no state: a known path then counts as up to date. With a
  // state present it is ignored.
  if (!state) {
    if (known) return fs::UpToDate{};
    return fs::Unknown{};
  }
  // The lambda's return type is spelled out because its branches build different types, while
  // `std::visit` needs one common type.
  return std::visit(
      [](const auto& v) -> messages::FileStatus {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, workspace::Modified>) {
          return fs::Modified{};
        } else if constexpr (std::is_same_v<T, workspace::Outdated>) {
          return fs::Outdated{static_cast<std::uint64_t>(v.head_revision), v.with_changes};
        } else if constexpr (std::is_same_v<T, workspace::CheckedOutByMe>) {
          return fs::CheckedOutByMe{v.modified};
        } else if constexpr (std::is_same_v<T, workspace::LockedByOther>) {
          return fs::LockedByOther{v.holder};
        } else if constexpr (std::is_same_v<T, workspace::LockedByMeElsewhere>) {
          return fs::LockedByMeElsewhere{v.device_name};
        } else if constexpr (std::is_same_v<T, workspace::MarkedForAdd>) {
          return fs::MarkedForAdd{};
        } else if constexpr (std::is_same_v<T, workspace::MarkedForDelete>) {
          return fs::MarkedForDelete{};
        } else if constexpr (std::is_same_v<T, workspace::NotAdded>) {
          return fs::NotAdded{};
        } else if constexpr (std::is_same_v<T, workspace::NamingIssue>) {
          return fs::NamingIssue{v.reason};
        } else if constexpr (std::is_same_v<T, workspace::MovedHere>) {
          std::optional<std::string> blocked;
          // Only the holder's name is passed on from the blocker; a move that isn't blocked leaves
          // this empty.
          if (v.blocked_by) blocked = v.blocked_by->holder;
          return fs::MovedHere{v.from, v.detected, blocked};
        } else {
          // Takes whatever alternative is left. One added to the variant without its own branch
          // would land here, and would compile only if it has a fitting `to`.
          return fs::MovedAway{v.to};
        }
      },
      *state);
}

}  // namespace norvane::daemon::server
