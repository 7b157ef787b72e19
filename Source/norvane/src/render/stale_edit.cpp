/*
 * Judges from one status entry's JSON whether it is an edit on an outdated version; an entry
 * without a text status or a detail is not.
 */
#include "render/stale_edit.h"

namespace norvane::render {

bool is_stale_edit(const json::Value& entry) {
  const json::Value* status = entry.find("status");
  const json::Value* detail = entry.find("detail");
  if (status == nullptr || detail == nullptr || !status->is_string()) return false;
  // Only the key's presence counts, so a headRevision of null also gives true.
  if (*status->if_string() == "checkedOutByMe") return detail->find("headRevision") != nullptr;
  if (*status->if_string() == "outdated") {
    const json::Value* with_changes = detail->find("withChanges");
    return with_changes != nullptr && with_changes->if_bool() != nullptr && *with_changes->if_bool();
  }
  return false;
}

}  // namespace norvane::render
