#include <cstdio>

#include "cli/workspace.h"
#include "exec/context.h"
#include "front/front.h"
#include "render/output.h"
#include "store/registry.h"

namespace norvane::front {
namespace {

void write_all(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  // A closed or full stream is not the answer's failure; the exit code stays the answer's.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int print_answer(const Envelope& answer, bool json, const cli::Command* command) {
  const render::Answer printed_answer{answer.code, answer.ok, answer.data, answer.error};
  const render::Printed printed = render::print_answer_texts(printed_answer, json, command);
  write_all(stderr, printed.err);
  write_all(stdout, printed.out);
  return printed.code;
}

void rewrite_status_files(Envelope& answer, const std::filesystem::path& settings_folder, std::string_view cwd,
                          const std::optional<std::string>& project) {
  const std::filesystem::path here{std::string(cwd)};
  auto registry = store::load_registry(settings_folder);
  std::optional<store::WorkspaceEntry> workspace;
  if (registry) workspace = registry->find_containing(here);
  // Paths read from here only when the answer is of the workspace here: one chosen with -p that is
  // another workspace's reads from the top.
  if (workspace && project) {
    auto chosen = cli::select_workspace(project, here, *registry);
    if (!chosen || chosen->id != workspace->id) workspace.reset();
  }
  if (!workspace) {
    render::files_typed_from_top(answer.data);
    return;
  }
  std::optional<std::string> own;
  if (auto resolved = exec::resolve_cli_path(".", here, workspace->root); resolved && !resolved->empty())
    own = std::move(*resolved);
  render::files_typed_from_here(answer.data, own);
}

}  // namespace norvane::front
