/*
 * Drives a workspace on disk and a test server together, so that a test can change the project
 * over the HTTP API and then look at what reached the disk, the state database and the server's
 * request record. Scenario::start has to succeed first, because the other methods use the server,
 * store, tokens and root it fills in without checking them. Project changes flow through commit,
 * which uploads each file's bytes with put before naming the resulting content id in a submit. The
 * workspace reads the server through DirectServer, whose view changes only when server_tree runs
 * to its end.
 */
#include "ops/testutil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "api.h"
#include "content.h"
#include "local_db/testutil.h"
#include "store/client.h"

namespace norvane::ops::testing {

namespace fs = std::filesystem;
namespace content = protocol::content;
using nlohmann::json;

// ---- the server side ----

async::Task<workspace::ServerViewCopy> DirectServer::read_view() {
  std::lock_guard lock(m_);
  co_return view_;
}

// Builds a whole new view from the paged tree and then the locks, and swaps it in at the end. A
// failed request returns early and leaves the previous view in place. The mutex is taken only for
// the swap, so it is not held across a co_await.
async::Task<std::expected<void, workspace::WorkspaceError>> DirectServer::server_tree() {
  using E = workspace::WorkspaceError;
  auto sc = store_->client_for(origin_);
  if (!sc) co_return std::unexpected(E{sc.error()});
  const std::string* token = &token_;
  auto files = std::make_shared<local_db::ServerFiles>();
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await api::tree(*sc, *token, project_, after);
    if (!page) co_return std::unexpected(E{page.error()});
    for (const auto& f : page->files) {
      (*files)[f.path] = {f.hash, static_cast<std::int64_t>(f.size), static_cast<std::int64_t>(f.revision)};
    }
    // A next cursor that does not sort after the current one also ends the loop; otherwise a
    // server repeating a cursor would keep it going forever.
    if (!page->next || (after && *page->next <= *after)) break;
    after = page->next;
  }
  auto locks = co_await api::locks(*sc, *token, project_);
  if (!locks) co_return std::unexpected(E{locks.error()});
  workspace::ServerViewCopy view;
  view.loaded = true;
  view.server_files = std::move(files);
  for (const auto& l : locks->locks) view.locks[l.path] = {l.holder, l.holderDisplayName, l.device, l.deviceName};
  std::lock_guard lock(m_);
  view_ = std::move(view);
  co_return std::expected<void, E>{};
}

// Refuses every id, so content cannot reach the workspace through this server side.
async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> DirectServer::fetch_content(
    std::string, std::uint64_t) {
  co_return std::unexpected(workspace::WorkspaceError{workspace::WorkspaceError::Message{"not served here"}});
}

// ---- the scenario ----

namespace {

constexpr const char* kBossPassword = "correct horse battery";
constexpr const char* kLumoPassword = "lumo lumo lumo lumo";

// Both workspaces of a scenario use the same fixed entry id. They do not collide, because each one
// is opened on a store with a config folder of its own.
std::shared_ptr<local_db::WorkspaceState> open_ws(std::shared_ptr<store::Store> store, const std::string& origin,
                                                  const std::string& project, const std::string& handle,
                                                  const std::string& token, const fs::path& root) {
  fs::create_directories(root);
  store::WorkspaceEntry entry{"0123456789abcdef", root.string(), origin, project, "assets", handle};
  auto server = std::make_shared<DirectServer>(store, origin, token, project);
  // The callback ignores its argument and hands out the one DirectServer built above, which the
  // capture keeps alive.
  auto ws = local_db::open_workspace(store, entry, [server](auto) { return server; });
  if (!ws) {
    ADD_FAILURE() << ws.error().text();
    return nullptr;
  }
  return *ws;
}

}  // namespace

// Works out the id locally, from the hash and size of each chunk in order, using the same chunk
// reader as put. A test can therefore compare it with an id the server gave without uploading
// anything.
std::string content_id_of(const std::string& bytes) {
  std::vector<protocol::ChunkRef> refs;
  auto reader = content::ChunkReader::over_memory(content::Bytes(bytes.begin(), bytes.end()));
  // The reader's result has two layers: an error fails the first test and the end of the bytes
  // fails the second, so either one ends the loop.
  for (auto c = reader.next(); c && *c; c = reader.next()) refs.push_back({(*c)->hash, (*c)->bytes.size()});
  return content::content_id(refs);
}

// The order matters: the accounts exist before the project names them as members, and the store is
// open before @boss signs in, because that login carries the store's device id. The first step
// that fails returns false and leaves the later fields unset.
bool Scenario::start() {
  auto s = testserver::harness::TestServer::start();
  if (!s) {
    ADD_FAILURE() << s.error();
    return false;
  }
  server = std::move(*s);
  origin = server->http_origin();
  if (!server->setup_admin("@boss", kBossPassword)) return false;
  if (!server->seed_account("@lumo", kLumoPassword)) return false;
  auto p = server->seed_project("assets", {"@boss", "@lumo"});
  if (!p) {
    ADD_FAILURE() << p.error();
    return false;
  }
  project = (*p)["id"].get<std::string>();
  auto st = store::Store::open(work.path() / "config");
  if (!st) {
    ADD_FAILURE() << st.error().text();
    return false;
  }
  store = *st;
  auto boss = server->login("@boss", kBossPassword, store->device_id());
  auto lumo = server->login("@lumo", kLumoPassword, "device-lumo");
  if (!boss || !lumo) {
    ADD_FAILURE() << "sign-in failed";
    return false;
  }
  boss_token = (*boss)["token"].get<std::string>();
  lumo_token = (*lumo)["token"].get<std::string>();
  // The session goes into the store as well as into the DirectServer made by open_ws, so signing
  // the store out does not take away the server view's token.
  store->store_session(origin, "@boss", boss_token);
  root = work.path() / "ws";
  ws = open_ws(store, origin, project, "@boss", boss_token, root);
  return ws != nullptr;
}

std::shared_ptr<local_db::WorkspaceState> Scenario::second_workspace(const std::string& handle,
                                                                     const std::string& password,
                                                                     const fs::path& other_root) {
  // The config folder sits beside the workspace, not inside it, so its files are not part of the
  // workspace's own tree: a root of "x/two" gets "x/two-config".
  auto st = store::Store::open(other_root.parent_path() / (other_root.filename().string() + "-config"));
  if (!st) return nullptr;
  auto signed_in = server->login(handle, password, (*st)->device_id());
  if (!signed_in) return nullptr;
  const std::string token = (*signed_in)["token"].get<std::string>();
  (*st)->store_session(origin, handle, token);
  return open_ws(*st, origin, project, handle, token, other_root);
}

// Cuts the bytes into chunks, uploads them as one pack, then registers the ordered list of hashes
// and sizes as a content. The upload comes first so that the chunks are there when the
// registration refers to them. Returns an empty string when there is no client or the registration
// fails.
std::string Scenario::put(const std::string& bytes, const std::string& token) {
  const std::string& t = token.empty() ? lumo_token : token;
  auto sc = store->client_for(origin);
  if (!sc) return {};
  auto reader = content::ChunkReader::over_memory(content::Bytes(bytes.begin(), bytes.end()));
  protocol::ChunksRequest<protocol::HashSizeRequest> refs;
  content::Bytes pack;
  for (auto c = reader.next(); c && *c; c = reader.next()) {
    content::write_frame(pack, (*c)->hash, (*c)->bytes);
    refs.chunks.push_back({(*c)->hash, (*c)->bytes.size()});
  }
  // Bytes that yield no chunk skip the upload and go straight to registration with an empty chunk
  // list.
  if (!pack.empty()) {
    auto r = async::block_on(
        api::upload_pack(*sc, t, project, std::string(pack.begin(), pack.end()), std::chrono::seconds(60)));
    EXPECT_TRUE(r) << r.error().text();
  }
  protocol::ContentsRequest body;
  body.contents.push_back(refs);
  auto r = async::block_on(api::register_contents(*sc, t, project, body));
  if (!r || r->contents.size() != 1) {
    ADD_FAILURE() << (r ? "no content" : r.error().text());
    return {};
  }
  return r->contents[0].id;
}

// Compares each path with the project's current tree to choose between add, edit and delete, then
// takes the submit through its steps: open, send changes, check, commit. With "a" in the tree and
// "b" not, {a: "1", b: "2"} becomes an edit of "a" and an add of "b".
std::uint64_t Scenario::commit(const std::map<std::string, std::optional<std::string>>& files,
                               const std::string& token) {
  const std::string& t = token.empty() ? lumo_token : token;
  const std::string base = "/api/projects/" + project;
  auto tree = server->api("GET", base + "/tree", nullptr, t).json();
  std::map<std::string, json> head;
  for (const auto& f : tree["files"]) head[f["path"].get<std::string>()] = f;
  json changes = json::array();
  for (const auto& [path, bytes] : files) {
    auto it = head.find(path);
    // The base names the revision and hash the change was made against. It is null for a path the
    // tree does not have, which only a delete would then send.
    json b = it == head.end() ? json() : json{{"revision", it->second["revision"]}, {"hash", it->second["hash"]}};
    if (!bytes) {
      changes.push_back({{"op", "delete"}, {"path", path}, {"base", b}});
      continue;
    }
    std::string id = put(*bytes, t);
    if (it == head.end()) {
      changes.push_back({{"op", "add"}, {"path", path}, {"hash", id}, {"size", bytes->size()}});
    } else {
      changes.push_back({{"op", "edit"}, {"path", path}, {"hash", id}, {"size", bytes->size()}, {"base", b}});
    }
  }
  auto opened = server->api("POST", base + "/submits", {{"description", "test"}}, t);
  EXPECT_EQ(opened.status, 200) << opened.body;
  const std::string submit = opened.json()["submit"].get<std::string>();
  // Changes go out in batches of at most 10000, all to the same submit: 25000 changes make
  // requests of 10000, 10000 and 5000. An empty map sends none.
  for (std::size_t i = 0; i < changes.size(); i += 10000) {
    json batch(changes.begin() + static_cast<std::ptrdiff_t>(i),
               changes.begin() + static_cast<std::ptrdiff_t>(std::min(changes.size(), i + 10000)));
    auto sent = server->api("POST", base + "/submits/" + submit + "/changes", {{"changes", batch}}, t);
    EXPECT_EQ(sent.status, 200) << sent.body;
  }
  auto checked = server->api("POST", base + "/submits/" + submit + "/check", nullptr, t);
  EXPECT_TRUE(checked.json()["refused"].empty()) << checked.body;
  auto committed = server->api("POST", base + "/submits/" + submit + "/commit", nullptr, t);
  EXPECT_EQ(committed.status, 200) << committed.body;
  // Falls back to 0 when the answer carries no revision.
  return committed.json().value("revision", std::uint64_t{0});
}

// Switches the project to direct storage first, because the fault sits on the storage listener and
// is matched by chunk path. The hash is taken over all the bytes, so it equals the chunk's hash
// only while the content is a single chunk.
void Scenario::refuse_content(const std::string& bytes) const {
  auto direct = server->control("POST", "/_control/files/projects/" + project, {{"direct", true}});
  EXPECT_EQ(direct.status, 200) << direct.body;
  const std::string hash =
      content::hash_hex(content::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto fault =
      server->add_fault({{"listener", "storage"}, {"path", "/store/chunk/" + hash}, {"status", 404}, {"count", 0}});
  EXPECT_TRUE(fault) << fault.error();
}

void Scenario::lock_as_lumo(const std::vector<std::string>& paths) const {
  auto a = server->api("POST", "/api/projects/" + project + "/checkout", {{"paths", paths}}, lumo_token);
  EXPECT_EQ(a.status, 200) << a.body;
}

json Scenario::requests_since(std::uint64_t since) const {
  auto list = server->requests(since);
  return list ? *list : json::array();
}

// One past the highest sequence number recorded, so requests seen so far fall below it: records 3,
// 4 and 7 give 8. With nothing recorded, or when the record cannot be read, it is 0.
std::uint64_t Scenario::mark() const {
  auto list = server->requests();
  std::uint64_t next = 0;
  if (list) {
    for (const auto& r : *list) next = std::max(next, r.value("seq", std::uint64_t{0}) + 1);
  }
  return next;
}

std::vector<json> Scenario::calls(std::uint64_t since, const std::string& method, const std::string& suffix) const {
  std::vector<json> out;
  const std::string target = "/api/projects/" + project + suffix;
  for (const auto& r : requests_since(since)) {
    if (r.value("seq", std::uint64_t{0}) < since) continue;
    // The target is matched as a prefix, so "/tree" also finds "/tree?after=x" and anything else
    // that goes on from there.
    if (r.value("method", "") == method && r.value("target", "").starts_with(target)) out.push_back(r);
  }
  return out;
}

void Scenario::write(const std::string& path, const std::string& bytes) const {
  fs::create_directories((root / path).parent_path());
  // A file left read-only would refuse to be opened for writing, so the owner's write bit is added
  // back first. The file stays writable afterwards.
  if (fs::exists(root / path)) fs::permissions(root / path, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(root / path, std::ios::binary) << bytes;
}

std::optional<std::string> Scenario::read(const std::string& path) const {
  std::ifstream in(root / path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the owner's write bit itself, not at whether a write would succeed, which for root
// could differ from the mode. lstat does not follow a symbolic link, and a missing path counts as
// not writable.
bool Scenario::writable(const std::string& path) const {
  struct ::stat st {};
  if (::lstat((root / path).c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) != 0;
}

// Not an exact round trip: read-only clears all three write bits, but undoing it gives back only
// the owner's, so 0664 becomes 0444 and then 0644.
void Scenario::set_read_only(const std::string& path, bool read_only) const {
  if (read_only) {
    fs::permissions(root / path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  } else {
    fs::permissions(root / path, fs::perms::owner_write, fs::perm_options::add);
  }
}

// Reads through a connection of its own, so it shows what was saved, not what the open workspace
// holds in memory. A failed read gives an empty map, the same as an empty base.
std::map<std::string, std::int64_t> Scenario::stored_base() const {
  auto conn = local_db::testing::raw_connection(store->config_dir() / "workspaces" / ws->id / "state.db");
  auto stored = local_db::StateDb::read_changelist_and_base(conn);
  std::map<std::string, std::int64_t> out;
  if (!stored) return out;
  for (const auto& [path, entry] : stored->second) out[path] = entry.revision;
  return out;
}

// An empty string means either that no changelist is stored or that the read failed.
std::string Scenario::stored_changelist() const {
  auto conn = local_db::testing::raw_connection(store->config_dir() / "workspaces" / ws->id / "state.db");
  auto stored = local_db::StateDb::read_changelist_and_base(conn);
  return stored && stored->first ? *stored->first : std::string();
}

}  // namespace norvane::ops::testing
