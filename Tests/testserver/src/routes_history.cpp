// History, log, revisions and the tree.
#include "files_area.h"
#include "routes.h"

#include <charconv>

namespace testserver {

namespace {

// Answers questions about a project's past and its current files: the history of given paths, the
// list of revisions, the changes of one revision, and the tree. All of it is read from
// files.history; revision changes and the tree come in pages that a client continues with "after".
// The tree also carries the feed's head and epoch, so a client can load the files and then follow
// the feed from that point.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Returns nothing both for an absent value and for a malformed one such as "12x", which the end
// pointer exposes. A caller that must tell the two apart has to look at the query again, as
// revision() does.
std::optional<std::uint64_t> query_u64(const Call& call, std::string_view key) {
  auto text = call.query(key);
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || p != text->data() + text->size()) return std::nullopt;
  return v;
}

Reply history(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(paths, string_list(body, "paths"));
  std::uint64_t limit = 1000;
  if (body.contains("limit")) {
    NV_TRY(l, need_u64(body, "limit"));
    limit = l;
  }
  // An explicit limit outside the range is refused here, whereas log() pulls its own into range.
  if (limit < 1 || limit > 1000) return error_reply(400, "bad-request", "The \"limit\" is 1 to 1000.");
  json histories = json::object();
  for (const auto& path : paths) {
    json list = json::array();
    for (const auto& e : files.history.file_history(path, limit)) {
      json entry = {{"revision", e.revision}, {"change", e.change}, {"path", e.path}};
      // Optional fields are left out when empty, unlike in revision(), which writes them as null.
      if (e.from) entry["from"] = *e.from;
      if (e.hash) entry["hash"] = *e.hash;
      if (e.size) entry["size"] = *e.size;
      entry["author"] = e.author;
      entry["at"] = e.at;
      entry["description"] = e.description;
      if (e.rolled_back_to) entry["rolledBackTo"] = *e.rolled_back_to;
      list.push_back(std::move(entry));
    }
    histories[path] = std::move(list);
  }
  return json_reply({{"histories", histories}});
}

Reply log(Call& call) {
  NV_PROJECT(files);
  std::uint64_t limit = query_u64(call, "limit").value_or(50);
  // A limit of 0 becomes 1 and 9999 becomes 500. An unreadable one counts as absent and gives 50.
  limit = std::clamp<std::uint64_t>(limit, 1, 500);
  json out = json::array();
  for (const Revision* r : files.history.log(limit, query_u64(call, "before")))
    out.push_back({{"number", r->number},
                   {"author", r->author},
                   {"at", r->at},
                   {"description", r->description},
                   {"changes", r->changes.size()}});
  return json_reply({{"revisions", out}});
}

Reply revision(Call& call) {
  NV_PROJECT(files);
  std::uint64_t number = 0;
  const std::string& text = call.param("revision");
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number. "12x" yields no revision and so gets the same 404 as an
  // unknown number.
  const Revision* r = ec == std::errc{} && p == text.data() + text.size() ? files.history.revision(number) : nullptr;
  if (!r) return error_reply(404, "unknown-revision", "There is no such revision.");
  auto after = query_u64(call, "after");
  // Text that is present but did not parse is refused; otherwise it would quietly restart at the
  // first page.
  if (call.query("after") && !after)
    return error_reply(400, "bad-request", "The query's \"after\" must be a change number.");
  RevisionPage page =
      files.history.revision_page(*r, after.value_or(0), files_state(call.state).settings.revision_page);
  json changes = json::array();
  // A deletion reports null for hash and size whatever its record holds.
  for (const auto& [seq, c] : page.changes)
    changes.push_back({{"seq", seq},
                       {"op", c->op},
                       {"path", c->path},
                       {"from", or_null(c->from)},
                       {"hash", c->op == "delete" ? json(nullptr) : or_null(c->hash)},
                       {"size", c->op == "delete" ? json(nullptr) : or_null(c->size)},
                       {"rolledBackTo", or_null(c->rolled_back_to)}});
  return json_reply({{"number", r->number},
                     {"author", r->author},
                     {"at", r->at},
                     {"description", r->description},
                     {"changes", changes},
                     {"more", page.more}});
}

Reply tree(Call& call) {
  NV_PROJECT(files);
  TreePage page = files.history.tree_page(call.query("after"), files_state(call.state).settings.tree_page);
  json list = json::array();
  for (const auto& [path, f] : page.files)
    list.push_back({{"path", path},
                    {"hash", f.hash},
                    {"size", f.size},
                    {"revision", f.revision},
                    {"revisionCount", f.revision_count}});
  json out = {{"cursor", files.feed.head()}, {"files", list}, {"epoch", files.feed.epoch()}};
  if (page.next) out["next"] = *page.next;
  FilesRuntime& rt = files_runtime(call);
  std::lock_guard lock(rt.faults_mu);
  // The fault needs an "after", so a first page does not use it up. It replaces "next" even on the
  // last page, sending the client back to the page it just asked for.
  if (rt.faults.stale_tree_next > 0 && call.query("after")) {
    --rt.faults.stale_tree_next;
    out["next"] = *call.query("after");  // a page token that does not advance
  }
  return json_reply(out);
}

}  // namespace

void register_history_routes(Server& server) {
  Router& api = server.api();
  RouteOptions session{Auth::session};
  // Path lists travel in the body, so this route allows 16 MiB.
  RouteOptions big{Auth::session, 16u << 20};
  api.add("POST", "/api/projects/{project}/history", big, history);
  api.add("GET", "/api/projects/{project}/log", session, log);
  api.add("GET", "/api/projects/{project}/revisions/{revision}", session, revision);
  api.add("GET", "/api/projects/{project}/tree", session, tree);
}

}  // namespace testserver
