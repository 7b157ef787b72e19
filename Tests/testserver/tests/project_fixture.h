// A running test server with a project "Game" whose members are @anna (on two devices), @bo and
// the administrator @root; and the client-side steps the project tests repeat.
#pragma once

#include "chunking.h"
#include "digest.h"
#include "pack.h"
#include "testserver_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testserver {

using harness::Answer;
using nlohmann::json;

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = harness::TestServer::start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    auto root_session = server->setup_admin("@root", "root-password-1");
    ASSERT_TRUE(root_session) << root_session.error();
    root = (*root_session)["token"];
    for (const char* h : {"@anna", "@bo"}) ASSERT_TRUE(server->seed_account(h, "password-123"));
    auto p = server->seed_project("Game", {"@anna", "@bo", "@root"});
    ASSERT_TRUE(p) << p.error();
    project = (*p)["id"];
    anna_desk = token_of("@anna", "anna-desk");
    anna_laptop = token_of("@anna", "anna-laptop");
    bo = token_of("@bo", "bo-desk");
  }

  std::string token_of(const std::string& handle, const std::string& device) {
    auto s = server->login(handle, "password-123", device);
    EXPECT_TRUE(s) << s.error();
    return s ? (*s)["token"].get<std::string>() : "";
  }

  std::string at(const std::string& rest) const { return "/api/projects/" + project + rest; }

  Answer post(const std::string& token, const std::string& path, const json& body) const {
    return server->api("POST", path, body, token);
  }
  Answer get(const std::string& token, const std::string& path) const {
    return server->api("GET", path, nullptr, token);
  }

  // Asks the API for a whole-file download as a resuming client does: from byte `from` if the tag still holds.
  Answer resume_download(const std::string& token, const std::string& path, std::uint64_t from,
                         const std::string& etag) const {
    return harness::http_request(server->http_origin(), "GET", path, "",
                                 {{"X-Norvane-Client", "0.5.1"},
                                  {"Authorization", "Bearer " + token},
                                  {"range", "bytes=" + std::to_string(from) + "-"},
                                  {"if-range", etag}});
  }

  // POSTs a pack to the project's chunk store.
  Answer post_pack(const std::string& token, const std::string& pack) const {
    return server->raw("POST", at("/chunks"), pack,
                       {{"X-Norvane-Client", "0.5.1"},
                        {"Authorization", "Bearer " + token},
                        {"Content-Type", std::string(kPackMediaType)}});
  }

  // Uploads the chunks of `bytes` the server lacks and registers the content; the content id.
  std::string push_content(const std::string& token, const std::string& bytes, std::size_t* sent = nullptr) {
    auto cuts = cut_all(bytes);
    json hashes = json::array(), refs = json::array();
    for (const auto& c : cuts) {
      hashes.push_back(c.hash);
      refs.push_back({{"hash", c.hash}, {"size", c.size}});
    }
    Answer missing = post(token, at("/chunks/missing"), {{"chunks", hashes}});
    EXPECT_EQ(missing.status, 200) << missing.body;
    std::string pack;
    const json lacking = missing.json()["missing"];
    for (const auto& c : cuts)
      for (const auto& m : lacking)
        if (m == c.hash) append_frame(pack, c.hash, std::string_view(bytes).substr(c.offset, c.size));
    if (sent) *sent = pack.size();
    if (!pack.empty()) {
      EXPECT_EQ(post_pack(token, pack).status, 200);
    }
    Answer reg = post(token, at("/contents"), {{"contents", {{{"chunks", refs}}}}});
    EXPECT_EQ(reg.status, 200) << reg.body;
    return reg.json()["contents"][0]["id"];
  }

  // One submit of `changes`: the commit's answer.
  Answer submit(const std::string& token, const json& changes, const std::string& description = "work") {
    Answer opened = post(token, at("/submits"), {{"description", description}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    std::string id = opened.json()["submit"];
    EXPECT_EQ(post(token, at("/submits/" + id + "/changes"), {{"changes", changes}}).status, 200);
    return post(token, at("/submits/" + id + "/commit"), nullptr);
  }

  // Adds a file with the given bytes; the new revision.
  std::uint64_t add_file(const std::string& token, const std::string& path, const std::string& bytes) {
    std::string id = push_content(token, bytes);
    Answer r = submit(token, {{{"op", "add"}, {"path", path}, {"hash", id}, {"size", bytes.size()}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("revision", 0);
  }

  std::unique_ptr<harness::TestServer> server;
  std::string root, project, anna_desk, anna_laptop, bo;
};

// Splits an absolute URL into origin and target.
inline std::pair<std::string, std::string> split_url(const std::string& url) {
  auto slash = url.find('/', url.find("://") + 3);
  return {url.substr(0, slash), url.substr(slash)};
}

// Deterministic bytes that chunk like real data.
inline std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

}  // namespace testserver
