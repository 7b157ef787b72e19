/*
 * Runs command lines in-process through the executor and blocks until each answers, so tests can
 * check envelopes against a live test server. The fixtures stack: the first starts a server and
 * sets up its administrator, and the next signs in, seeds a project and links it to a folder.
 * ServerProject bypasses the executor and calls the server's API under its own device, which lets
 * a test change the project behind the computer's back. The remaining helpers read back envelopes,
 * files and the server's request log.
 */
#include "exec/testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "content.h"
#include "exec/workspaces.h"
#include "store/client.h"
#include "workspace/server_view.h"

namespace norvane::exec::testing {

Computer::Computer() : Computer(testserver::harness::make_temp_dir("norvane-exec-")) {
  // The delegated constructor has just set this to false; setting it back to true here means only
  // a folder made by this object is deleted with it.
  owns_dir_ = true;
}

Computer::Computer(std::filesystem::path dir) : dir_(std::move(dir)), owns_dir_(false) {
  auto st = store::Store::open(dir_);
  // ASSERT macros return from the function, which a constructor doesn't allow, so the failure is
  // recorded without stopping.
  if (!st) ADD_FAILURE() << st.error().text();
  state_ = client_state(st ? *st : nullptr, workspace::cached_server_side);
}

Computer::~Computer() {
  if (!owns_dir_) return;
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

daemon::messages::Envelope Computer::run(std::vector<std::string> argv, Env env, std::string cwd) const {
  if (cwd.empty()) cwd = dir_.string();
  // The same state_ serves every run, so what one command leaves in the executor's state is there
  // for the next. A second Computer on the same folder shares only the files.
  return async::block_on(exec::run(std::move(argv), std::move(cwd), std::move(env), state_));
}

std::string Computer::text(std::vector<std::string> argv, Env env, std::string cwd) const {
  return run(std::move(argv), std::move(env), std::move(cwd)).serialize();
}

void SignedIn::SetUp() {
  server = start_server();
  ASSERT_TRUE(server);
  origin = server->http_origin();
  set_up = pc.run({"setup", origin, server->setup_code(), "--user", "boss"}, {{"NORVANE_PASSWORD", kPassword}});
  ASSERT_EQ(set_up.code, 0) << set_up.serialize();
}

void FileCommands::SetUp() {
  // A failed ASSERT in the base leaves only the base's function, so the setup code is checked
  // again before going on.
  SignedIn::SetUp();
  ASSERT_EQ(set_up.code, 0);
  // No server is named, so this relies on the account that setup made current.
  ASSERT_EQ(pc.run({"login", "--user", "boss", "--remember"}, {{"NORVANE_PASSWORD", kPassword}}).code, 0);
  auto seeded = server->seed_project("Game", {"@boss"});
  ASSERT_TRUE(seeded);
  // ServerProject holds a reference and needs the project's id, so it can be built only now. The
  // optional is a member of the derived fixture and is destroyed before the server it refers to.
  project.emplace(*server, (*seeded)["id"].get<std::string>());
  root = pc.dir() / "game";
  ASSERT_EQ(pc.run({"link", "Game", root.string()}).code, 0);
}

std::vector<nlohmann::json> FileCommands::project_requests(const std::string& method, const std::string& suffix) const {
  std::vector<nlohmann::json> out;
  auto list = server->requests();
  if (!list) return out;
  // The target is matched by prefix, so an empty suffix selects all of the project's requests with
  // this method. A log that can't be read gives an empty list.
  for (const auto& r : *list)
    if (r.value("method", "") == method && r.value("target", "").starts_with("/api/projects/" + project->id() + suffix))
      out.push_back(r);
  return out;
}

namespace content = protocol::content;

ServerProject::ServerProject(const testserver::harness::TestServer& server, std::string id)
    : server_(server), id_(std::move(id)) {
  // Signs in under a separate device name, so checkouts made here belong to a different device
  // from the computer under test.
  auto session = server.login(kAdmin, kPassword, "device-of-the-tests");
  if (!session) ADD_FAILURE() << session.error();
  if (session) token_ = (*session)["token"].get<std::string>();
}

std::string ServerProject::id_of(std::string_view text) {
  const std::vector<protocol::ChunkRef> one{{content::hash_hex(content::as_bytes(text)), text.size()}};
  // An empty text is identified by a list of no chunks, not by one chunk of size 0. This matches
  // commit, which sends no chunk for it.
  return content::content_id(std::span<const protocol::ChunkRef>(one.data(), text.empty() ? 0 : 1));
}

nlohmann::json ServerProject::call(const std::string& method, const std::string& target,
                                   const nlohmann::json& body) const {
  auto a = server_.api(method, "/api/projects/" + id_ + target, body, token_);
  EXPECT_EQ(a.status, 200) << method << " " << target << ": " << a.body;
  // Anything but 200 is a test failure and yields a null value, on which contains() is false; that
  // is how commit notices a failed step.
  return a.status == 200 ? nlohmann::json::parse(a.body) : nlohmann::json();
}

nlohmann::json ServerProject::checkout(const std::vector<std::string>& paths) const {
  return call("POST", "/checkout", {{"paths", paths}});
}

// Uploads chunks, then contents, then opens a submit, adds the changes and commits. For example, a
// new path with text "hi" goes as an add with one chunk of size 2; if that commits as revision 7,
// the next text for the path goes as an edit with base revision 7.
std::uint64_t ServerProject::commit(const std::map<std::string, std::optional<std::string>>& files,
                                    const std::string& description) {
  content::Bytes pack;
  nlohmann::json contents = nlohmann::json::array(), changes = nlohmann::json::array();
  for (const auto& [path, text] : files) {
    auto known = base_.find(path);
    nlohmann::json change{{"path", path}};
    if (known != base_.end()) change["base"] = {{"revision", known->second.first}, {"hash", known->second.second}};
    if (!text) {
      change["op"] = "delete";
    } else {
      // One chunk is sent per text, so the text has to stay below the minimum chunk size.
      EXPECT_LT(text->size(), content::kMinChunk);
      const std::string hash = content::hash_hex(content::as_bytes(*text));
      nlohmann::json chunks = nlohmann::json::array();
      if (!text->empty()) {
        content::write_frame(pack, hash, content::as_bytes(*text));
        chunks.push_back({{"hash", hash}, {"size", text->size()}});
      }
      contents.push_back({{"chunks", chunks}});
      change["op"] = known != base_.end() ? "edit" : "add";
      change["hash"] = id_of(*text);
      change["size"] = text->size();
    }
    changes.push_back(change);
  }
  // Deletions and empty texts add nothing to the pack, so a commit made only of those skips this
  // upload.
  if (!pack.empty()) {
    auto sent = server_.raw("POST", "/api/projects/" + id_ + "/chunks", std::string(pack.begin(), pack.end()),
                            {{"X-Norvane-Client", "0.5.1"},
                             {"Authorization", "Bearer " + token_},
                             {"Content-Type", std::string(content::kPackMediaType)}});
    EXPECT_EQ(sent.status, 200) << sent.body;
  }
  if (!contents.empty()) call("POST", "/contents", {{"contents", contents}});
  const auto opened = call("POST", "/submits", {{"description", description}});
  if (!opened.contains("submit")) return 0;
  const std::string submit = opened["submit"];
  call("POST", "/submits/" + submit + "/changes", {{"changes", changes}});
  const auto committed = call("POST", "/submits/" + submit + "/commit", nullptr);
  if (!committed.contains("revision")) return 0;
  const std::uint64_t revision = committed["revision"];
  // The bases move on only once the revision is known, so a failed commit leaves them at the last
  // good one. Deleted paths are dropped, which makes a later text for the same path an add again.
  for (const auto& [path, text] : files) {
    if (text)
      base_[path] = {revision, id_of(*text)};
    else
      base_.erase(path);
  }
  return revision;
}

nlohmann::json data_of(const daemon::messages::Envelope& e) {
  return nlohmann::json::parse(json::to_json(e.data));
}

std::string file_text(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are on disk, so comparisons are byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<testserver::harness::TestServer> start_server(testserver::harness::Options options) {
  auto s = testserver::harness::TestServer::start(std::move(options));
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(*s) : nullptr;
}

std::vector<nlohmann::json> requests_to(const testserver::harness::TestServer& server, const std::string& method,
                                        const std::string& target) {
  std::vector<nlohmann::json> out;
  auto list = server.requests();
  if (!list) return out;
  // Unlike project_requests, this needs the whole target to be equal.
  for (const auto& r : *list)
    if (r.value("method", "") == method && r.value("target", "") == target) out.push_back(r);
  return out;
}

}  // namespace norvane::exec::testing
