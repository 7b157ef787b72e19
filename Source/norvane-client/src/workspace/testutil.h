// A server side for refresh tests: a view the test sets, and ignore contents it serves or refuses.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "workspace/types.h"

namespace norvane::workspace::testing {

class FakeServer final : public ServerSide {
 public:
  ServerViewCopy view;
  bool tree_fails = false;
  int tree_calls = 0;
  std::map<std::string, std::string> contents;  // content id -> bytes
  int fetches = 0;

  async::Task<ServerViewCopy> read_view() override { co_return view; }
  async::Task<std::expected<void, WorkspaceError>> server_tree() override;
  async::Task<std::expected<std::vector<std::uint8_t>, WorkspaceError>> fetch_content(std::string id,
                                                                                      std::uint64_t limit) override;

  void set_file(const std::string& path, const std::string& hash, std::int64_t revision = 1);
  void remove_file(const std::string& path);
};

// The content id of bytes held in memory.
std::string id_of(std::string_view bytes);

}  // namespace norvane::workspace::testing
