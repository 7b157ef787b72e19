// The server API's endpoints: for each, its method, path, body, answer, time-out and token.
#pragma once

#include "async.h"
#include "http.h"
#include "records.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::api {

// A value written into a path as one segment: every byte but letters, digits and - . _ ~ is
// percent-encoded ("/", "?", "#" and "%" included); empty, "." and ".." are refused.
std::expected<std::string, std::string> segment(std::string_view value);
// The pattern with each "{}" replaced, in order, by the segment of a value.
std::expected<std::string, std::string> path(std::string_view pattern, std::initializer_list<std::string_view> values);

// How long a request without a time-out may go without moving a byte: 60 s.
using http::set_stall_limit_for_testing;
using http::stall_limit;
// A transfer's time-out: the base, plus one second for every whole 32768 bytes.
std::chrono::milliseconds size_timeout(std::chrono::milliseconds base, std::uint64_t bytes);

template <class T>
using Call = async::Task<std::expected<T, http::ClientError>>;
using Token = std::string;

// ---- server identity ----
Call<json::Value> server_info(const http::ServerClient& sc);

// ---- change feed: a stream of event lines, no time-out ----
Call<transport::Response> changes(const http::ServerClient& sc, Token token);

// ---- server-state cache ----
Call<protocol::LocksResponse> locks(const http::ServerClient& sc, Token token, std::string project);
Call<protocol::RevisionPage> revision(const http::ServerClient& sc, Token token, std::string project,
                                      std::uint64_t revision, std::optional<std::uint64_t> after);
Call<protocol::FeedResponse> feed(const http::ServerClient& sc, Token token, std::string project, std::int64_t cursor,
                                  std::optional<std::string> epoch);
Call<protocol::TreeResponse> tree(const http::ServerClient& sc, Token token, std::string project,
                                  std::optional<std::string> after);

// ---- download pipeline ----
Call<protocol::ManifestsResponse> manifests(const http::ServerClient& sc, Token token, std::string project,
                                            protocol::IdsRequest body);
Call<protocol::UrlsResponse> chunk_urls(const http::ServerClient& sc, Token token, std::string project,
                                        protocol::ChunksRequest<std::string> body);
// A pack of frames, streamed; a stall limit, and no time-out of its own unless `within` gives one for
// the whole exchange.
Call<transport::Response> fetch_chunks(const http::ServerClient& sc, Token token, std::string project,
                                       protocol::ChunksRequest<std::string> body,
                                       std::optional<std::chrono::milliseconds> within = std::nullopt);

// ---- upload pipeline ----
Call<protocol::ContentsResponse> register_contents(const http::ServerClient& sc, Token token, std::string project,
                                                   protocol::ContentsRequest body);
Call<protocol::MissingResponse> missing_chunks(const http::ServerClient& sc, Token token, std::string project,
                                               protocol::ChunksRequest<std::string> body);
Call<protocol::UploadsResponse> chunk_uploads(const http::ServerClient& sc, Token token, std::string project,
                                              protocol::ChunksRequest<protocol::HashSizeRequest> body);
Call<protocol::ConfirmedResponse> chunks_stored(const http::ServerClient& sc, Token token, std::string project,
                                                protocol::ChunksRequest<std::string> body);
Call<void> upload_pack(const http::ServerClient& sc, Token token, std::string project, std::string pack,
                       std::chrono::milliseconds allowance);
// The same with a pack body the caller keeps: its bytes are sent without a copy.
Call<void> upload_pack(const http::ServerClient& sc, Token token, std::string project,
                       std::shared_ptr<const std::string> pack, std::chrono::milliseconds allowance);

// ---- file operations ----
Call<protocol::CheckoutResponse> checkout(const http::ServerClient& sc, Token token, std::string project,
                                          protocol::PathsRequest body);
Call<protocol::ReleaseResponse> release(const http::ServerClient& sc, Token token, std::string project,
                                        protocol::PathsRequest body);
Call<protocol::SubmitOpened> open_submit(const http::ServerClient& sc, Token token, std::string project,
                                         protocol::DescriptionRequest body);
Call<protocol::ChangesCount> submit_changes(const http::ServerClient& sc, Token token, std::string project,
                                            std::string submit, protocol::ChangesRequest body);
inline constexpr std::chrono::seconds kSubmitTimeout{900};
Call<protocol::DryRunResponse> check_submit(const http::ServerClient& sc, Token token, std::string project,
                                            std::string submit, std::chrono::milliseconds timeout);
Call<protocol::SubmitResponse> commit_submit(const http::ServerClient& sc, Token token, std::string project,
                                             std::string submit);
Call<void> abandon_submit(const http::ServerClient& sc, Token token, std::string project, std::string submit);
Call<protocol::SubmitResponse> rollback(const http::ServerClient& sc, Token token, std::string project,
                                        protocol::PathRevisionRequest body);

// ---- whole-file transfers and jobs (session token) ----
enum class UploadKind { Build, Backup };
std::string_view upload_base(UploadKind kind);
Call<protocol::UploadView> start_build_upload(const http::ServerClient& sc, Token token, std::string name,
                                              std::string platform, std::uint64_t size, std::string sha256);
Call<protocol::UploadView> start_backup_upload(const http::ServerClient& sc, Token token, std::uint64_t size,
                                               std::string sha256);
Call<protocol::PartsResponse> upload_parts(const http::ServerClient& sc, Token token, UploadKind kind,
                                           std::string upload, std::vector<std::uint32_t> parts);
Call<void> put_part(const http::ServerClient& sc, Token token, UploadKind kind, std::string upload, std::uint32_t part,
                    std::string bytes);
Call<json::Value> complete_upload(const http::ServerClient& sc, Token token, UploadKind kind, std::string upload);
Call<json::Value> job(const http::ServerClient& sc, Token token, std::string job);
Call<json::Value> discard_build_upload(const http::ServerClient& sc, Token token, std::string upload);
// The redirect answer (its Location names the storage URL); resumed from `offset` when not zero.
Call<transport::Response> build_download(const http::ServerClient& sc, Token token, std::string build,
                                         std::uint64_t offset);
Call<transport::Response> backup_download(const http::ServerClient& sc, Token token, std::string name,
                                          std::uint64_t offset);

// ---- command executors: signed-in calls ----
using Signed = async::Task<std::expected<json::Value, session::SessionError>>;
struct Account {
  store::Store& store;
  std::string origin;
  std::string handle;
};
Signed project_log(Account a, std::string project, std::uint64_t limit);
async::Task<std::expected<protocol::BatchHistoryResponse, session::SessionError>> history(
    Account a, std::string project, std::vector<std::string> paths, std::uint64_t limit);
Signed unlock(Account a, std::string project, std::vector<std::string> paths);
Signed projects(Account a);
Signed join_project(Account a, std::string code);
Signed admin_projects(Account a);
Signed add_project(Account a, std::string name);
Signed delete_project(Account a, std::string project, std::string confirm);
Signed assign_member(Account a, std::string project, std::string handle);
Signed remove_member(Account a, std::string project, std::string handle);
Signed add_user(Account a, std::string handle, std::string password, std::string role);
Signed delete_user(Account a, std::string handle);
Signed set_role(Account a, std::string handle, std::string role);
Signed set_user_password(Account a, std::string handle, std::string password);
Signed set_own_password(Account a, std::string current, std::string replacement);
Signed preferences(Account a);
Signed set_preference(Account a, std::string key, json::Value value);

}  // namespace norvane::api
