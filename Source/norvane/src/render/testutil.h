#pragma once
// Golden cases of rendered answers: a command, its answer data as JSON text, and the exact text.

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "json.h"

namespace norvane::render::testing {

struct Golden {
  std::string_view name;
  cli::Command command;
  std::string_view data;  // JSON text
  std::string_view text;  // exact rendering
};

json::Value parse(std::string_view json_text);

// A command of kind C given these PATHS.
template <class C>
cli::Command with_paths(cli::Texts paths) {
  C command{};
  command.paths = std::move(paths);
  return cli::Command{std::move(command)};
}

// Renders every case and compares byte for byte, naming the failing case.
void expect_goldens(const std::vector<Golden>& cases);

}  // namespace norvane::render::testing
