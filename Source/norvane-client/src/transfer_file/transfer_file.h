// Whole-file transfers of builds and server backups: hashing and starting an upload, completing it and
// following the server's job to its end; and downloads through the server's redirect into a partial file
// beside the destination, resumed while the server offers the same version, checked and put in place.
#pragma once

#include "async.h"
#include "http.h"
#include "json.h"
#include "transfer/cancel.h"
#include "transfer/error.h"
#include "transfer/whole_file.h"
#include "transport.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace norvane::transfer_file {

using transfer::ByteCallback;
using transfer::CancelToken;
using transfer::FileDigest;
using transfer::FileUpload;
using transfer::TransferError;

// ---- uploads ----

// The file's SHA-256, size and last-write time, on a blocking worker; the token is tested before each read.
async::Task<std::expected<FileDigest, TransferError>> hash_file(std::filesystem::path path, CancelToken token);

// Announces the upload (POST of `body` to `start_path`) and makes the upload from the answer.
async::Task<std::expected<FileUpload, TransferError>> start_upload(const http::ServerClient& server, std::string token,
                                                                   std::string start_path, json::Value body,
                                                                   std::filesystem::path file,
                                                                   const FileDigest& digest);

// Completes the upload under the token, reporting progress around it, then follows the server's job; the
// job's result (null when it gave none).
async::Task<std::expected<json::Value, TransferError>> finish_upload(const FileUpload& upload, CancelToken token,
                                                                     ByteCallback progress);

// Follows the job of a completion answer until it is done, failed or interrupted.
async::Task<std::expected<json::Value, TransferError>> wait_for_job(const json::Value& completion,
                                                                    const http::ServerClient& server,
                                                                    const std::string& token, CancelToken cancel);

// One second between two job requests, raced against the token: false when the token was set first.
async::Task<bool> poll_pause(const CancelToken& token);

// ---- downloads ----

// Holds a destination for one download: a second download to it, in this or another process, is refused.
class DestinationClaim;

struct OpenedDownload {
  std::optional<transport::Response> response{};  // the body is the file from `offset` on
  http::ServerClient server;
  std::filesystem::path partial{};
  std::filesystem::path destination{};
  std::optional<std::string> expected_digest{};
  std::uint64_t offset = 0;
  // Offset plus the length the answer states; the offset alone when it states none and isn't chunked
  // (its end can't be told from a cut), absent for a chunked one.
  std::optional<std::uint64_t> total{};
  bool from_storage = false;
  std::string storage_url{};  // signed: kept out of every text
  std::shared_ptr<DestinationClaim> claim{};

  static OpenedDownload with_expected_digest(OpenedDownload download, std::string digest);
};

// `path` is the server path of the file (for example "/api/builds/{id}/download").
async::Task<std::expected<OpenedDownload, TransferError>> open_download(const http::ServerClient& server,
                                                                        std::optional<std::string> token,
                                                                        std::string path,
                                                                        std::filesystem::path destination);

// Streams the body into the partial file, checks size and digest, and moves it over the destination.
// A cancelled download with an expected digest is given up and its partial file removed, unless
// `stopping` is set by then: the program is going away, and the next download carries on from there.
async::Task<std::expected<void, TransferError>> run_download(OpenedDownload download, const CancelToken& cancel,
                                                             ByteCallback progress, CancelToken stopping = {});

// "NAME.part" beside the destination (long names shortened with a hash of the whole name).
std::filesystem::path partial_path(const std::filesystem::path& destination);
// The partial path followed by ".tag".
std::filesystem::path tag_path(const std::filesystem::path& partial);
// Removes the partial file and its tag file, ignoring failures.
void discard_partial(const std::filesystem::path& partial);

}  // namespace norvane::transfer_file
