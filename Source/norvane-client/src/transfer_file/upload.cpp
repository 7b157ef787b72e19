/*
 * Hashes a local file, opens an upload for it on the server and sees that upload through to its
 * final result. The digest from hash_file supplies the size and modification stamp that
 * start_upload puts into the FileUpload, next to the id, part size and received parts the server
 * answered with. finish_upload then takes that record, races the transfer against the cancel token
 * and waits for the job that follows. Failures, cancellation included, come back as TransferError
 * values.
 */
#include "api.h"
#include "content.h"
#include "store/store.h"
#include "transfer/race.h"
#include "transfer/transfer.h"
#include "transfer_file/transfer_file.h"

#include <fmt/format.h>

#include <fstream>
#include <vector>

namespace norvane::transfer_file {

namespace {

std::expected<FileDigest, TransferError> hash_now(const std::filesystem::path& path, const CancelToken& token) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(TransferError::failed(store::path_text(path) + ": " + why));
  };
  // Taken before the first read: if the file changes during hashing, the digest carries the older
  // stamp, so a later comparison can show the change.
  auto stamp = transfer::source_stamp(path);
  if (!stamp) return failed(stamp.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed("the file couldn't be opened");
  protocol::content::Sha256Stream sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    if (token.is_set()) return std::unexpected(TransferError::cancelled());
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    // A short last read sets the fail bit along with eof, so its bytes are hashed first and eof is
    // tested before the error. A 2.5 MiB file takes reads of 1, 1 and 0.5 MiB; an empty one hashes
    // no bytes.
    if (got > 0) sha.update(buffer.data(), static_cast<std::size_t>(got));
    if (in.eof()) break;
    if (!in) return failed("the file couldn't be read");
  }
  return FileDigest{sha.finish_hex(), stamp->size, stamp->modified};
}

http::ClientError bad_upload_answer(std::string message) {
  return http::ClientError{http::ClientError::BadAnswer{std::move(message)}};
}

}  // namespace

async::Task<std::expected<FileDigest, TransferError>> hash_file(std::filesystem::path path, CancelToken token) {
  try {
    // The lambda borrows path and token from this coroutine's frame, which is why both parameters
    // are taken by value.
    co_return co_await async::run_blocking([&] { return hash_now(path, token); });
  } catch (...) {
    co_return std::unexpected(transfer::error_text("file hashing", std::current_exception()));
  }
}

async::Task<std::expected<FileUpload, TransferError>> start_upload(const http::ServerClient& server, std::string token,
                                                                   std::string start_path, json::Value body,
                                                                   std::filesystem::path file,
                                                                   const FileDigest& digest) {
  // The caller must keep digest alive across this wait, as it is read afterwards.
  auto raw = co_await http::call_raw(server, "POST", start_path, token, json::to_json(body), http::kJsonTimeout);
  if (!raw) co_return std::unexpected(TransferError::client(std::move(raw.error())));
  auto view = http::decode_answer<protocol::UploadView>(*raw);
  if (!view) co_return std::unexpected(TransferError::client(std::move(view.error())));
  if (!view->upload || !view->chunkSize || *view->chunkSize == 0)
    co_return std::unexpected(TransferError::client(bad_upload_answer("the upload has no id or chunk size")));
  // Four parts are held at once: a part size beyond the bound would take memory without limit.
  if (*view->chunkSize > transfer::kMaxPartSize)
    co_return std::unexpected(TransferError::client(bad_upload_answer(fmt::format(
        "the upload's chunk size ({} bytes) is larger than {} bytes", *view->chunkSize, transfer::kMaxPartSize))));
  // The id is one segment of every later path: one holding "/" or ".." would reach another route.
  auto id_segment = api::segment(*view->upload);
  if (!id_segment) co_return std::unexpected(TransferError::client(bad_upload_answer(id_segment.error())));
  FileUpload up{.server = server};
  up.token = std::move(token);
  up.file = std::move(file);
  up.upload_id = *view->upload;
  // Paths use the checked segment, while upload_id keeps the id as answered.
  up.upload_path = start_path + "/" + *id_segment;
  up.received = std::move(view->received);
  up.size = digest.size;
  up.chunk_size = *view->chunkSize;
  up.modified = digest.modified;
  up.direct = view->direct;
  co_return up;
}

async::Task<std::expected<json::Value, TransferError>> finish_upload(const FileUpload& upload, CancelToken token,
                                                                     ByteCallback progress) {
  transfer::ByteProgress meter(std::move(progress), upload.size);
  // Parts the server already holds count at once. The last part may be short, hence the cap: with
  // size 10 and chunk size 4, three parts give 12, reported as 10.
  if (!upload.received.empty())
    meter.report(std::min<std::uint64_t>(upload.size, upload.received.size() * upload.chunk_size));
  transfer::Tokens tokens{token};
  // Made first: GCC 12 destroys a default argument's temporary inside a co_await twice.
  auto completion = transfer::complete_upload(upload, meter);
  auto completed = co_await transfer::race(std::move(completion), std::move(tokens));
  // The outer result is empty when the token won the race; the inner one carries the upload's own
  // error.
  if (!completed) co_return std::unexpected(TransferError::cancelled());
  if (!*completed) co_return std::unexpected(std::move(completed->error()));
  meter.report(upload.size);
  co_return co_await wait_for_job(**completed, upload.server, upload.token, token);
}

}  // namespace norvane::transfer_file
