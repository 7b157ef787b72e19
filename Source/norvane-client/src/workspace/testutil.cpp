/*
 * An in-memory server side for tests: it counts calls, fails on request, and serves contents and
 * files that the test sets up.
 */
#include "workspace/testutil.h"

#include "content.h"

namespace norvane::workspace::testing {

async::Task<std::expected<void, WorkspaceError>> FakeServer::server_tree() {
  ++tree_calls;
  if (tree_fails) co_return std::unexpected(WorkspaceError{WorkspaceError::Message{"server unreachable"}});
  view.loaded = true;
  co_return std::expected<void, WorkspaceError>{};
}

async::Task<std::expected<std::vector<std::uint8_t>, WorkspaceError>> FakeServer::fetch_content(std::string id,
                                                                                                std::uint64_t limit) {
  ++fetches;
  auto it = contents.find(id);
  // A size equal to the limit still passes: with limit 3, three bytes are returned and four fail.
  // An unknown id gives the same error.
  if (it == contents.end() || it->second.size() > limit)
    co_return std::unexpected(WorkspaceError{WorkspaceError::Message{"fetch failed"}});
  co_return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

void FakeServer::set_file(const std::string& path, const std::string& hash, std::int64_t revision) {
  // Edits a copy and then swaps it in, so holders of the earlier map see no change. The current
  // map must not be null.
  auto files = std::make_shared<ServerFiles>(*view.server_files);
  (*files)[path] = {hash, 1, revision};
  view.server_files = std::move(files);
}

void FakeServer::remove_file(const std::string& path) {
  auto files = std::make_shared<ServerFiles>(*view.server_files);
  files->erase(path);
  view.server_files = std::move(files);
}

std::string id_of(std::string_view bytes) {
  std::vector<protocol::ChunkRef> refs;
  // Empty input yields an empty chunk list, not one chunk of size zero; other input is a single
  // chunk.
  if (!bytes.empty()) refs.push_back({protocol::content::hash_hex(protocol::content::as_bytes(bytes)), bytes.size()});
  return protocol::content::content_id(refs);
}

}  // namespace norvane::workspace::testing
