// JSON forms of the project and transfer state, for the server's saved state.
#pragma once

#include "content_registry.h"
#include "feed.h"
#include "file_uploads.h"
#include "history.h"
#include "jobs.h"
#include "locks.h"
#include "submits.h"

#include <nlohmann/json.hpp>

namespace testserver {

void to_json(nlohmann::json& j, const ChunkRef& v);
void from_json(const nlohmann::json& j, ChunkRef& v);
void to_json(nlohmann::json& j, const Change& v);
void from_json(const nlohmann::json& j, Change& v);
void to_json(nlohmann::json& j, const ContentRegistry& v);
void from_json(const nlohmann::json& j, ContentRegistry& v);
void to_json(nlohmann::json& j, const History& v);
void from_json(const nlohmann::json& j, History& v);
void to_json(nlohmann::json& j, const LockTable& v);
void from_json(const nlohmann::json& j, LockTable& v);
void to_json(nlohmann::json& j, const Feed& v);
void from_json(const nlohmann::json& j, Feed& v);
void to_json(nlohmann::json& j, const SubmitBook& v);
void from_json(const nlohmann::json& j, SubmitBook& v);
void to_json(nlohmann::json& j, const FileUploads& v);
void from_json(const nlohmann::json& j, FileUploads& v);
void to_json(nlohmann::json& j, const JobBook& v);
void from_json(const nlohmann::json& j, JobBook& v);

// The saved forms of single items, for the journal of the saved state.
nlohmann::json manifest_json(const Manifest& m);
nlohmann::json revision_json(const Revision& r);
nlohmann::json event_json(const FeedEvent& e);
nlohmann::json submit_json(const Submit& s);

}  // namespace testserver
