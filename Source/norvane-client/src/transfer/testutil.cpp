/*
 * Sets up a server with one project for transfer tests, steers its faults, counts the requests it
 * received and puts contents on it. A test calls `start` first: the other methods of `Served` work
 * on the server, project id and session it fills in. The switches and counts go through the server
 * harness, while `put` sends real client requests with the session's token.
 */
#include "transfer/testutil.h"

#include "api.h"
#include "async.h"
#include "store/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace norvane::transfer::testing {

namespace content = protocol::content;

// Each step needs the one before: the project belongs to the admin, and the client is made for the
// running server's origin. The session comes last, so it stays empty when a step fails. It has no
// renewal, so `post_authed` hands a 401 straight back.
bool Served::start() {
  auto s = testserver::harness::TestServer::start();
  if (!s) {
    ADD_FAILURE() << s.error();
    return false;
  }
  server = std::move(*s);
  auto admin = server->setup_admin("@boss", "correct horse battery");
  if (!admin) {
    ADD_FAILURE() << admin.error();
    return false;
  }
  auto p = server->seed_project("assets", {"@boss"});
  if (!p) {
    ADD_FAILURE() << p.error();
    return false;
  }
  project = (*p)["id"].get<std::string>();
  auto st = store::Store::open(config.path());
  if (!st) {
    ADD_FAILURE() << st.error().text();
    return false;
  }
  store = *st;
  auto sc = store->client_for(server->http_origin());
  if (!sc) {
    ADD_FAILURE() << sc.error().text();
    return false;
  }
  session = ProjectSession{*sc, (*admin)["token"].get<std::string>(), project, nullptr, std::nullopt};
  return true;
}

void Served::set_direct(bool direct) const {
  auto a = server->control("POST", "/_control/files/projects/" + project, {{"direct", direct}});
  EXPECT_EQ(a.status, 200) << a.body;
}

void Served::file_faults(const nlohmann::json& faults) const {
  auto a = server->control("POST", "/_control/files/faults", faults);
  EXPECT_EQ(a.status, 200) << a.body;
}

std::size_t Served::count(const std::string& method, const std::string& target_prefix) const {
  auto list = server->requests();
  // An unreadable request list counts as 0, which makes `arrived` go on polling.
  if (!list) return 0;
  std::size_t n = 0;
  for (const auto& r : *list)
    if (r.value("method", "") == method && r.value("target", "").starts_with(target_prefix)) ++n;
  return n;
}

bool Served::arrived(const std::string& method, const std::string& target_prefix, std::size_t after) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // `after` is a count already seen: with 2, the wait ends at the third matching request.
  while (count(method, target_prefix) <= after) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Served::put(const content::Bytes& bytes) {
  auto reader = content::ChunkReader::over_memory(bytes);
  protocol::ChunksRequest<protocol::HashSizeRequest> refs;
  content::Bytes pack;
  auto send = [&] {
    if (pack.empty()) return;
    std::string body(pack.begin(), pack.end());
    auto r = async::block_on(
        api::upload_pack(session->server, session->token, project, std::move(body), std::chrono::seconds(60)));
    EXPECT_TRUE(r) << r.error().text();
    pack.clear();
  };
  for (;;) {
    auto next = reader.next();
    if (!next || !*next) break;
    auto& c = **next;
    // Keeps a pack near 24 MiB: with 20 MiB gathered, a 5 MiB chunk first sends the pack and then
    // opens the next one.
    if (pack.size() + c.bytes.size() > 24 * 1024 * 1024) send();
    content::write_frame(pack, c.hash, c.bytes);
    refs.chunks.push_back({c.hash, c.bytes.size()});
  }
  // The last, partly filled pack has to be on the server before the content that names its chunks
  // is registered.
  send();
  protocol::ContentsRequest body;
  body.contents.push_back(refs);
  auto r = async::block_on(api::register_contents(session->server, session->token, project, body));
  if (!r || r->contents.size() != 1) {
    ADD_FAILURE() << (r ? "no content" : r.error().text());
    return {};
  }
  return r->contents[0].id;
}

content::Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  content::Bytes out(size);
  // Each draw gives 8 bytes, lowest first, so the result doesn't depend on byte order; for a size
  // of 10 the second draw fills only 2.
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

}  // namespace norvane::transfer::testing
