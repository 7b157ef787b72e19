/*
 * Takes a whole-file upload from the parts the server lacks to its completion answer.
 * `complete_upload` leaves out the parts already received, sends the rest through the server or to
 * signed URLs, checks the source file and asks for completion, repeating this while the server
 * reports the upload incomplete. Both ways of sending share `send_parts_bounded`, which limits the
 * parts in flight and keeps the first error. The parts add their bytes to one atomic count, from
 * which `ByteProgress` is fed.
 */
#include "transfer/whole_file.h"

#include "store/store.h"
#include "transfer/cancel.h"
#include "transfer/race.h"
#include "transfer/retry.h"

#include "platform/files.h"

#include <algorithm>
#include <set>

namespace norvane::transfer {

// The callback runs under the lock, so calls never overlap; it must not call `report` on the same
// object, which would deadlock.
void ByteProgress::report(std::uint64_t done) {
  if (!callback_) return;
  std::lock_guard lock(m_);
  const auto now = std::chrono::steady_clock::now();
  // `>=` because a part sent again after an incomplete answer is counted again and can carry
  // `done` past the total. With a total of 0 no report is final, so the interval applies to all
  // but the first.
  const bool final = total_ > 0 && done >= total_;
  if (!final && last_ && now - *last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  callback_(done, total_);
}

// Rounds up: 10 bytes in parts of 4 make 3 parts, and an empty file makes none.
std::uint64_t part_count(const FileUpload& upload) {
  return upload.chunk_size == 0 ? 0 : (upload.size + upload.chunk_size - 1) / upload.chunk_size;
}

// The last part takes what is left: part 2 of 10 bytes in parts of 4 has 2. The check above the
// subtraction keeps it from wrapping below zero.
std::uint64_t part_length(const FileUpload& upload, std::uint64_t part) {
  if (part >= part_count(upload)) return 0;
  return std::min(upload.chunk_size, upload.size - part * upload.chunk_size);
}

std::chrono::milliseconds part_timeout(std::uint64_t length) {
  return std::chrono::seconds(60 + length / 32768);
}

std::vector<std::vector<std::uint64_t>> cut_batches(const std::vector<std::uint64_t>& parts, std::uint64_t part_size,
                                                    std::uint64_t file_size) {
  constexpr std::uint64_t kBatchBytes = 67108864;
  std::vector<std::vector<std::uint64_t>> out;
  std::uint64_t total = 0;
  for (auto n : parts) {
    // Part numbers past the end have no bytes (their read fails later); unsigned arithmetic as given.
    const std::uint64_t rest = n <= file_size / std::max<std::uint64_t>(part_size, 1) ? file_size - n * part_size : 0;
    const std::uint64_t length = std::min(part_size, rest);
    // `out.empty()` comes first because `back()` needs a batch. Parts of 16 MiB go four to a
    // batch; parts of 40 MiB go alone, as two would make 80.
    if (out.empty() || out.back().size() >= 1000 || total + length > kBatchBytes) {
      out.emplace_back();
      total = 0;
    }
    out.back().push_back(n);
    total += length;
  }
  return out;
}

async::Task<std::expected<std::string, TransferError>> read_part(const FileUpload& upload, std::uint64_t part) {
  const auto path = upload.file;
  // A part past the end has no bytes: ask for a full part there so that the read fails. A number so
  // large that its offset would wrap around reads from the last offset there is, never from the start.
  const bool wraps = upload.chunk_size != 0 && part > UINT64_MAX / upload.chunk_size;
  const std::uint64_t offset = wraps ? UINT64_MAX : part * upload.chunk_size;
  // For 10 bytes in parts of 4, part 2 reads 2 bytes from offset 8, while part 3 asks for 4 bytes
  // from offset 12, beyond the end.
  const std::uint64_t length = part < part_count(upload) ? part_length(upload, part) : upload.chunk_size;
  try {
    auto bytes = co_await async::run_blocking(
        [&] { return platform::retry_while_in_use([&] { return platform::read_range(path, offset, length); }); });
    if (!bytes)
      co_return std::unexpected(TransferError::failed(store::path_text(path) + ": " + bytes.error().message()));
    co_return std::string(bytes->begin(), bytes->end());
  } catch (...) {
    co_return std::unexpected(error_text("part read", std::current_exception()));
  }
}

namespace {

using PartResult = std::expected<void, TransferError>;
using SendPart = std::function<async::Task<PartResult>(std::uint64_t)>;

// Shared by the parts of one `send_parts_bounded` call. `m` guards `first`, which holds the error
// that set `stop`.
struct Bounded {
  CancelToken stop;
  std::mutex m;
  std::optional<TransferError> first;
};

async::Task<void> bounded_part(Bounded& b, const SendPart& send, std::uint64_t part) {
  // Parts whose turn comes after a failure end here, before they read the file or send a request.
  if (b.stop.is_set()) co_return;
  Tokens stop{b.stop};  // not a braced temporary inside co_await: GCC 12 refuses those
  auto r = co_await race(send(part), std::move(stop));
  // An empty result from `race` has no outcome to record, and a success needs none; only an error
  // goes on to stop the others.
  if (!r || *r) co_return;
  std::lock_guard lock(b.m);
  // Several parts may fail at nearly the same time; only the first error is kept as the cause.
  if (!b.first) b.first = std::move(r->error());
  b.stop.cancel();
}

// Runs `send` over the parts, at most 4 at once; the first failure stops the others where they stand.
async::Task<PartResult> send_parts_bounded(const std::vector<std::uint64_t>& parts, SendPart send) {
  Bounded b;
  co_await fan_out(parts.size(), 4, [&](std::size_t i) { return bounded_part(b, send, parts[i]); });
  if (b.first) co_return std::unexpected(std::move(*b.first));
  co_return PartResult{};
}

// `fetch_add` answers the count before the addition, so `length` is added once more to report a
// sum that includes this part, even when other parts finish meanwhile.
void count_part(std::atomic<std::uint64_t>& done, ByteProgress& progress, std::uint64_t length) {
  progress.report(done.fetch_add(length) + length);
}

std::string parts_body(const std::vector<std::uint64_t>& parts) {
  std::string body = "{\"parts\":[";
  for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? "," : "") + std::to_string(parts[i]);
  return body + "]}";
}

}  // namespace

namespace {

async::Task<PartResult> put_part(const FileUpload& upload, std::atomic<std::uint64_t>& done, ByteProgress& progress,
                                 std::uint64_t part) {
  auto bytes = co_await read_part(upload, part);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The length is taken before the bytes are moved into the request; the time limit and the
  // progress count both need it.
  const std::uint64_t length = bytes->size();
  auto req = http::request(upload.server, "PUT", upload.upload_path + "/chunks/" + std::to_string(part), upload.token);
  req.inner.timeout = part_timeout(length);
  req.inner.body = std::move(*bytes);
  auto sent = co_await http::send_checked(upload.server, std::move(req));
  if (!sent) co_return std::unexpected(TransferError::client(std::move(sent.error())));
  // Bytes count only once the server has accepted them, so a failed part doesn't move the
  // progress.
  count_part(done, progress, length);
  co_return PartResult{};
}

// The parts refused with 403 in one round of signing. Parts sent side by side add to the list,
// hence the mutex.
struct SignedRound {
  std::mutex m;
  std::vector<std::uint64_t> refused;
};

async::Task<PartResult> put_signed_part(const FileUpload& upload, const protocol::PartsResponse& urls,
                                        SignedRound& round, std::atomic<std::uint64_t>& done, ByteProgress& progress,
                                        std::uint64_t part) {
  // The URLs are keyed by 32-bit numbers. Without the range check part 4294967296 would be cut to
  // 0 and its bytes sent to the URL of part 0.
  auto it = part <= UINT32_MAX ? urls.urls.find(static_cast<std::uint32_t>(part)) : urls.urls.end();
  if (it == urls.urls.end())
    co_return std::unexpected(
        TransferError::client(http::ClientError{http::ClientError::BadAnswer{"the server signed no URL for a part"}}));
  auto bytes = co_await read_part(upload, part);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  const std::uint64_t length = bytes->size();
  auto req = http::storage_request(upload.server, "PUT", it->second, {});
  if (!req) co_return std::unexpected(TransferError::client(std::move(req.error())));
  req->inner.timeout = part_timeout(length);
  req->inner.body = std::move(*bytes);
  const RetryPolicy policy;
  auto outcome = co_await with_retry(std::move(*req), policy);
  if (!outcome) co_return std::unexpected(bucket_unreachable(outcome.error(), it->second));
  const auto status = outcome->status();
  if (status >= 200 && status <= 299) {
    count_part(done, progress, length);
    co_return PartResult{};
  }
  // A 403 is noted and answered as success, because an error would make `bounded_part` stop the
  // other parts of the round. Any other refusal does end the sending.
  if (status != 403) co_return std::unexpected(bucket_refused(status));
  std::lock_guard lock(round.m);
  round.refused.push_back(part);
  co_return PartResult{};
}

}  // namespace

// `parts` is taken by value so that it lives in this coroutine while the sending refers to it.
async::Task<std::expected<void, TransferError>> upload_parts(const FileUpload& upload, std::vector<std::uint64_t> parts,
                                                             std::atomic<std::uint64_t>& done, ByteProgress& progress) {
  co_return co_await send_parts_bounded(
      parts, [&upload, &done, &progress](std::uint64_t part) { return put_part(upload, done, progress, part); });
}

async::Task<std::expected<void, TransferError>> upload_signed_parts(const FileUpload& upload,
                                                                    std::vector<std::uint64_t> parts,
                                                                    std::atomic<std::uint64_t>& done,
                                                                    ByteProgress& progress) {
  // A batch is signed only after the one before it has been sent, so its URLs don't age while
  // earlier parts are on their way.
  for (auto& batch : cut_batches(parts, upload.chunk_size, upload.size)) {
    std::vector<std::uint64_t> round_parts = std::move(batch);
    for (int round = 0;; ++round) {
      auto raw = co_await http::call_raw(upload.server, "POST", upload.upload_path + "/parts", upload.token,
                                         parts_body(round_parts), http::kJsonTimeout);
      if (!raw) co_return std::unexpected(TransferError::client(std::move(raw.error())));
      auto urls = http::decode_answer<protocol::PartsResponse>(*raw);
      if (!urls) co_return std::unexpected(TransferError::client(std::move(urls.error())));
      SignedRound state;
      const protocol::PartsResponse& signed_urls = *urls;
      auto sent = co_await send_parts_bounded(round_parts, [&](std::uint64_t part) {
        return put_signed_part(upload, signed_urls, state, done, progress, part);
      });
      if (!sent) co_return sent;
      if (state.refused.empty()) break;
      // A fully refused first round gets one more signing. After that a round must get at least
      // one part through: of 10 parts, 4 refused in the second round go on, but the same 4 refused
      // in the third end the upload.
      if (round == 19 || (round > 0 && state.refused.size() == round_parts.size()))
        co_return std::unexpected(bucket_refused(403));
      // Only the refused parts go round again; those storage took are neither sent nor counted
      // twice.
      round_parts = std::move(state.refused);
    }
  }
  co_return PartResult{};
}

namespace {

// The part numbers an "upload-incomplete" answer names; none when "missing" is absent or malformed.
std::vector<std::uint64_t> missing_parts(const http::ClientError::Server& server) {
  const auto* missing = server.body.find("missing");
  if (!missing) return {};
  auto parts = json::u64s_from_array(*missing);
  return parts ? *parts : std::vector<std::uint64_t>{};
}

}  // namespace

async::Task<std::expected<json::Value, TransferError>> complete_upload(const FileUpload& upload, ByteProgress& progress,
                                                                       CompletionLimits limits) {
  const std::uint64_t count = part_count(upload);
  const std::set<std::uint64_t> held(upload.received.begin(), upload.received.end());
  std::atomic<std::uint64_t> done{0};
  std::vector<std::uint64_t> parts;
  for (std::uint64_t n = 0; n < count; ++n) {
    // Parts the server holds count as done from the start: for 10 bytes in parts of 4 with part 0
    // held, sending part 2 first reports 6. Received numbers past the end are never looked up.
    if (held.contains(n))
      done += part_length(upload, n);
    else
      parts.push_back(n);
  }
  auto send = [&](std::vector<std::uint64_t> list) {
    return upload.direct ? upload_signed_parts(upload, std::move(list), done, progress)
                         : upload_parts(upload, std::move(list), done, progress);
  };
  // An empty file, or one the server already holds in full, goes straight to completion.
  if (!parts.empty())
    if (auto sent = co_await send(std::move(parts)); !sent) co_return std::unexpected(std::move(sent.error()));
  for (int round = 0;; ++round) {
    // Comes after the sending and before each completion, so that parts read before and after a
    // change of the file aren't completed as one upload. It is repeated because parts sent again
    // are read from the file anew.
    if (auto same = check_source_unchanged(upload.modified, upload.file, upload.size); !same) {
      if (const auto* changed = std::get_if<ChangedSource>(&same.error().detail))
        co_return std::unexpected(TransferError{TransferError::Changed{changed->path}});
      co_return std::unexpected(TransferError::failed(same.error().text()));
    }
    auto answer = co_await http::call_raw(upload.server, "POST", upload.upload_path + "/complete", upload.token,
                                          std::nullopt, http::kJsonTimeout);
    if (answer) {
      auto value = http::decode_answer<json::Value>(*answer);
      if (!value) co_return std::unexpected(TransferError::client(std::move(value.error())));
      co_return std::move(*value);
    }
    // Only `upload-incomplete` leads to another round. With a limit of 16 the sixteenth such
    // answer is returned as the error; with 1, the first.
    const auto* server = answer.error().server();
    // A server that never completes must not keep the upload going for ever.
    if (!server || server->code != "upload-incomplete" || round + 1 >= limits.rounds)
      co_return std::unexpected(TransferError::client(std::move(answer.error())));
    auto again = missing_parts(*server);
    if (again.empty()) {
      // The pause keeps the loop from asking without a break. These rounds count towards the limit
      // too, so the defaults allow at most 15 pauses of a second.
      co_await async::sleep_for(limits.idle_pause);
      continue;
    }
    // The server's numbers are used as they came. One past the end of the file has no bytes to
    // read, so it ends the upload with an error.
    if (auto sent = co_await send(std::move(again)); !sent) co_return std::unexpected(std::move(sent.error()));
  }
}

}  // namespace norvane::transfer
