#pragma once
// What a front prints for one answer: the JSON line for scripts, or the rendered text for people, and
// the exit code. Pure, so a front only writes the two texts out.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "json.h"

namespace norvane::render {

// One command's answer as it travels: the exit code, success, the answer data and the error text.
struct Answer {
  std::int32_t code = 0;
  bool ok = false;
  json::Value data;
  std::optional<std::string> error;
};

struct Printed {
  std::string out;  // for standard output
  std::string err;  // for standard error
  std::int32_t code = 0;
};

// The answer as one compact JSON object, members in the order code, ok, data, error.
std::string answer_json(const Answer& answer);

// The texts to print for the answer, given the JSON choice and the command (none for answers that
// belong to no command, such as usage errors).
Printed print_answer_texts(const Answer& answer, bool json, const cli::Command* command);

// Status file lists for text output: each entry gets `typed` (the path as typed from the top) and its
// `path` becomes relative to `here` (the current folder's project path; none or empty at the root).
void files_typed_from_top(json::Value& data);
void files_typed_from_here(json::Value& data, const std::optional<std::string>& here);

}  // namespace norvane::render
