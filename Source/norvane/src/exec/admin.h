// The administration commands' helpers that stand on their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "exec/exec.h"

namespace norvane::exec::admin {

// The id of the project named by its name or id, byte for byte.
async::Task<std::expected<std::string, ExecError>> project_id(const CommandContext& ctx, std::string text);

// A preference value: the JSON value the text spells, else the text itself.
json::Value preference_value(std::string_view text);

}  // namespace norvane::exec::admin
