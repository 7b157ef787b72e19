/*
 * Reads the hello and request lines of editor plug-ins and writes the replies, answers and events
 * that go back. A request is read in two steps: read_request_object fills in the id and the key
 * entries, then read_plugin_op picks the operation by its "op" entry and reads the keys that
 * operation needs. A failure in either step becomes a PluginReply ready to send. Status answers
 * are built as values, with file_status_value making the object for each path.
 */
#include "daemon/messages/plugin.h"

#include "daemon/messages/request.h"
#include "daemon/messages/values.h"

namespace norvane::daemon::messages {

std::expected<PluginHello, json::Error> PluginHello::from_value(const json::Value& value) {
  return json::from_value<PluginHello>(value);
}

std::expected<PluginHello, json::Error> PluginHello::from_line(std::string_view line) {
  return json::parse<PluginHello>(line);
}

// Matched by exact text: "unity" with release 1 fails (1 >= 2 is false), while other kinds, the
// empty one included, pass with 1. The minimum is never 0, so a hello without a release isn't
// accepted for any kind.
std::uint32_t PluginHello::release_minimum(std::string_view kind) {
  return kind == "unreal" || kind == "unity" ? 2 : 1;
}

// Leaves project, host and user unset, and unset ones are left out of the line; the setters add
// them.
PluginWelcome PluginWelcome::make(std::string_view version, std::string_view workspace) {
  PluginWelcome w;
  w.daemonVersion = version;
  w.workspace = workspace;
  return w;
}

// Callable only on a temporary or moved welcome, so a chain such as make(v,
// w).set_host(h).set_user(u) moves the record along instead of copying it.
PluginWelcome PluginWelcome::set_host(std::string host) && {
  this->host = std::move(host);
  return std::move(*this);
}

PluginWelcome PluginWelcome::set_user(std::string user) && {
  this->user = std::move(user);
  return std::move(*this);
}

PluginWelcome PluginWelcome::set_project(std::string project) && {
  this->project = std::move(project);
  return std::move(*this);
}

std::string PluginWelcome::serialize() const {
  return json::to_json(*this);
}

namespace {

struct StatesKeys {
  std::vector<std::string> paths;
  static constexpr std::string_view json_name = "states";
  static constexpr auto json_fields() { return std::tuple{json::required("paths", &StatesKeys::paths)}; }
};

struct RefreshKeys {
  std::optional<bool> wait;
  static constexpr std::string_view json_name = "refresh";
  static constexpr auto json_fields() { return std::tuple{json::optional("wait", &RefreshKeys::wait)}; }
};

// Errors come back as bare text; deserialize hands them to its reader, which reports them like its
// own.
std::expected<PluginOp, std::string> read_plugin_op(const std::vector<Entry>& entries) {
  const json::Value* tag = nullptr;
  // Goes through all entries instead of stopping at the first "op", or a second one would go
  // unnoticed.
  for (const auto& [key, value] : entries) {
    if (key != "op") continue;
    if (tag) return std::unexpected(std::string("duplicate field `op`"));
    tag = &value;
  }
  if (!tag) return std::unexpected(std::string("missing field `op`"));
  const std::string* name = tag->if_string();
  if (!name) return std::unexpected("invalid type: " + json::describe(*tag) + ", expected variant identifier");
  // These three take no keys, and other entries sent with them are ignored.
  if (*name == "ping") return plugin_op::Ping{};
  if (*name == "status") return plugin_op::Status{};
  if (*name == "shutdown") return plugin_op::Shutdown{};
  if (*name == "states") {
    // The entries are put back into text so that json::parse applies the field rules of
    // StatesKeys. Only the message is kept, as the error belongs to that text and not to the
    // received line.
    auto keys = json::parse<StatesKeys>(keys_text(entries));
    if (!keys) return std::unexpected(std::move(keys.error().message));
    return plugin_op::States{std::move(keys->paths)};
  }
  if (*name == "refresh") {
    auto keys = json::parse<RefreshKeys>(keys_text(entries));
    if (!keys) return std::unexpected(std::move(keys.error().message));
    // A missing "wait" means false.
    return plugin_op::Refresh{keys->wait.value_or(false)};
  }
  return std::unexpected(json::unknown_variant(*name, {"ping", "status", "states", "refresh", "shutdown"}));
}

}  // namespace

std::expected<PluginRequest, PluginReply> PluginRequest::deserialize(std::string_view line) {
  json::Reader r(line);
  PluginRequest out;
  std::vector<Entry> entries;
  bool read = read_request_object(r, "PluginRequest", out.id, entries);
  if (read) {
    auto op = read_plugin_op(entries);
    if (op)
      out.op = std::move(*op);
    else
      read = r.fail(std::move(op.error()));
  }
  // finish() is called only when all before it succeeded, so the first error is the one reported.
  if (read && r.finish()) return out;
  // The id is looked up in the line again because reading may have failed before out.id was set.
  return std::unexpected(PluginReply::failure(lenient_id(line), "unsupported request: " + r.error().text()));
}

PluginReply PluginReply::success(std::int64_t id, std::optional<json::Value> data) {
  return PluginReply{id, true, std::move(data), {}};
}

PluginReply PluginReply::failure(std::int64_t id, std::string error) {
  return PluginReply{id, false, std::nullopt, std::move(error)};
}

// Written by hand to keep the order id, ok, data, where a value would sort its keys. With id 7 and
// no data the line is {"id":7,"ok":true}.
std::string PluginReply::serialize_ok() const {
  json::Writer w;
  w.raw("{\"id\":");
  w.i64(id);
  w.raw(",\"ok\":true");
  if (data) {
    w.raw(",\"data\":");
    json::write_value(w, *data);
  }
  w.put('}');
  return std::move(w.out);
}

std::string PluginReply::serialize_error() const {
  json::Writer w;
  w.raw("{\"id\":");
  w.i64(id);
  w.raw(",\"ok\":false,\"error\":");
  // Goes through string(), not raw(), because the text may hold characters that JSON must escape.
  w.string(error);
  w.put('}');
  return std::move(w.out);
}

namespace {

// An absent text still gives a value, so its key stays in the object, unlike the absent keys of
// PluginWelcome.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value text_array(const std::vector<std::string>& list) {
  json::Value::Array out(list.begin(), list.end());
  return out;
}

// Adds the detail keys to the object it refers to, beside the "status" key already there.
struct StatusDetails {
  json::Value::Object& o;
  void operator()(const file_status::Outdated& s) {
    o.emplace("headRevision", s.headRevision);
    o.emplace("withChanges", s.withChanges);
  }
  void operator()(const file_status::CheckedOutByMe& s) { o.emplace("modified", s.modified); }
  void operator()(const file_status::LockedByOther& s) { o.emplace("holder", s.holder); }
  void operator()(const file_status::LockedByMeElsewhere& s) { o.emplace("deviceName", s.deviceName); }
  void operator()(const file_status::NamingIssue& s) { o.emplace("reason", s.reason); }
  void operator()(const file_status::MovedHere& s) {
    o.emplace("from", s.from);
    o.emplace("detected", s.detected);
    o.emplace("blockedBy", optional_text(s.blockedBy));
  }
  void operator()(const file_status::MovedAway& s) { o.emplace("to", s.to); }
  // Chosen when no overload above fits. A new status with fields but no overload would compile and
  // lose its details silently.
  void operator()(const auto&) {}  // no details
};

// Indexed by the variant's index(), so the order must be that of FileStatus: Outdated is the
// fourth alternative, index 3, "outdated". The assertion below checks the count alone and wouldn't
// catch two swapped names.
constexpr std::string_view kStatusNames[] = {"upToDate",
                                             "unknown",
                                             "modified",
                                             "outdated",
                                             "checkedOutByMe",
                                             "lockedByOther",
                                             "lockedByMeElsewhere",
                                             "markedForAdd",
                                             "markedForDelete",
                                             "notAdded",
                                             "namingIssue",
                                             "movedHere",
                                             "movedAway"};
static_assert(std::size(kStatusNames) == std::variant_size_v<FileStatus>);

}  // namespace

// Outdated with revision 12 and changes gives
// {"headRevision":12,"status":"outdated","withChanges":true}.
json::Value file_status_value(const FileStatus& status) {
  json::Value::Object o;
  o.emplace("status", kStatusNames[status.index()]);
  std::visit(StatusDetails{o}, status);
  return o;
}

json::Value StatusAnswer::serialize() const {
  json::Value::Object o;
  o.emplace("clients", clients);
  o.emplace("configDir", configDir);
  o.emplace("daemonVersion", daemonVersion);
  o.emplace("inconsistent", text_array(inconsistent));
  o.emplace("lastError", optional_text(lastError));
  o.emplace("leasesAgeSeconds", leasesAgeSeconds);
  o.emplace("pendingSubmitCount", pendingSubmitCount);
  o.emplace("populated", populated);
  o.emplace("project", optional_text(project));
  o.emplace("signedIn", signedIn);
  o.emplace("workspace", workspace);
  return o;
}

json::Value StatesAnswer::serialize() const {
  json::Value::Object by_path;
  // Paths are the keys of a map, so none repeats and emplace drops nothing.
  for (const auto& [path, status] : states) by_path.emplace(path, file_status_value(status));
  json::Value::Object o;
  o.emplace("lastError", optional_text(lastError));
  o.emplace("leasesAgeSeconds", leasesAgeSeconds);
  o.emplace("signedIn", signedIn);
  o.emplace("states", std::move(by_path));
  return o;
}

// The alternative held decides the "event" text through its json_tag, such as "authChanged" beside
// signedIn.
std::string serialize_plugin_event(const PluginEvent& e) {
  return json::to_json(e);
}

}  // namespace norvane::daemon::messages
