#pragma once
// Picks out the status entries that are edits made on an out-of-date version.

#include "json.h"

namespace norvane::render {

// One entry of the status answer: checked out by me with a known newer head revision, or outdated
// with changes of mine.
bool is_stale_edit(const json::Value& entry);

}  // namespace norvane::render
