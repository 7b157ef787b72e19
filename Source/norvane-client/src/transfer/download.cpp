#include "transfer/download.h"

#include "transfer/buffers.h"
#include "transfer/race.h"
#include "transfer/retry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <set>

namespace norvane::transfer {

namespace content = protocol::content;

std::chrono::milliseconds chunk_timeout(std::chrono::milliseconds base, std::uint64_t size) {
  return base + std::chrono::seconds(60) + std::chrono::seconds(size / 32768);
}

namespace {

// A large chunk is hashed on the blocking pool: the fetches of a pull share one strand, which must stay
// free to read the answers while earlier chunks are checked. A small one costs less than the hop.
async::Task<bool> hashes_to(content::ByteView bytes, const std::string& hash) {
  if (bytes.size() < (256u << 10)) co_return content::hash_hex(bytes) == hash;
  co_return co_await async::run_blocking([&] { return content::hash_hex(bytes) == hash; });
}

ChunkDownload damaged_chunk(const ChunkRef& chunk) {
  return TransferError::damaged(chunk.hash);
}

std::optional<std::uint64_t> content_length(const transport::Response& r) {
  auto v = r.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

async::Task<ChunkDownload> download_chunk_unraced(const ProjectSession& session, std::string url, ChunkRef chunk,
                                                  std::chrono::milliseconds base) {
  auto req = http::storage_request(session.server, "GET", url, {});
  if (!req) co_return TransferError::failed(req.error().text());
  if (chunk.size > ChunkBuffer::capacity()) co_return damaged_chunk(chunk);
  // Taken before the request goes out, so the body is read straight into it as it arrives rather than
  // held in pieces while a buffer is awaited.
  auto take = take_chunk_buffer();
  ChunkBuffer buffer = co_await std::move(take);
  req->inner.timeout = chunk_timeout(base, chunk.size);
  // Bytes that come before the read wait in the socket, not in pieces beside the buffer.
  req->inner.hold_for_reader = true;
  const RetryPolicy policy;
  auto outcome = co_await with_retry(std::move(*req), policy);
  if (!outcome) co_return bucket_unreachable(outcome.error(), url);
  const auto status = outcome->status();
  if (status == 403) co_return Expired{};
  if (status < 200 || status > 299) co_return bucket_refused(status);
  // Refuse a wrong size before reading anything, and never read more than one byte past it.
  if (auto declared = content_length(*outcome); declared && *declared != chunk.size) co_return damaged_chunk(chunk);
  const auto size = static_cast<std::size_t>(chunk.size);
  auto reading = outcome->read_full({buffer.data(), size});
  auto got = co_await std::move(reading);
  if (!got) co_return bucket_unreachable(got.error(), url);
  if (*got != size) co_return damaged_chunk(chunk);
  // One byte more would make it longer than the chunk.
  std::uint8_t extra = 0;
  auto past = outcome->read_into({&extra, 1});
  auto more = co_await std::move(past);
  if (!more) co_return bucket_unreachable(more.error(), url);
  if (*more != 0) co_return damaged_chunk(chunk);
  buffer.set_size(size);
  if (!co_await hashes_to(buffer.bytes(), chunk.hash)) co_return damaged_chunk(chunk);
  co_return buffer;
}

}  // namespace

async::Task<ChunkDownload> download_chunk(const ProjectSession& session, std::string url, const ChunkRef& chunk,
                                          std::chrono::milliseconds base, Tokens tokens) {
  auto op = race(download_chunk_unraced(session, std::move(url), chunk, base), std::move(tokens));
  auto r = co_await std::move(op);
  if (!r) co_return TransferError::cancelled();
  co_return std::move(*r);
}

std::size_t FrameBatch::total() const {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size;
  return n;
}

std::vector<std::vector<ChunkRef>> group_chunks(const std::vector<ChunkRef>& chunks, std::uint64_t max_bytes) {
  std::vector<std::vector<ChunkRef>> groups;
  std::uint64_t total = 0;
  for (const auto& c : chunks) {
    if (groups.empty() || groups.back().size() > 999 || total + c.size > max_bytes) {
      groups.emplace_back();
      total = 0;
    }
    groups.back().push_back(c);
    total += c.size;
  }
  return groups;
}

std::uint64_t pack_cap(const std::vector<ChunkRef>& chunks) {
  std::uint64_t cap = 0;
  for (const auto& c : chunks) cap += content::kFrameHeaderSize + c.size;
  return cap;
}

async::Task<std::vector<ChunkFailure>> download_via_urls(std::vector<ChunkRef> chunks, std::chrono::milliseconds base,
                                                         const ProjectSession& session, OnChunk on_chunk,
                                                         TokensFor tokens_for) {
  std::vector<ChunkFailure> failures;
  std::vector<ChunkRef> pending = std::move(chunks);
  for (int round = 0; round < 20; ++round) {
    std::erase_if(pending, [&](const ChunkRef& c) { return is_cancelled(tokens_for(c.hash)); });
    if (pending.empty()) break;
    protocol::ChunksRequest<std::string> body;
    for (const auto& c : pending) body.chunks.push_back(c.hash);
    auto urls = co_await post_authed<protocol::UrlsResponse>(
        session, [&](const http::ServerClient& sc, const std::string& token) {
          return api::chunk_urls(sc, token, session.project, body);
        });
    if (!urls) {
      auto error = TransferError::client(std::move(urls.error()));
      for (const auto& c : pending) failures.emplace_back(c.hash, error.duplicate());
      break;
    }
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& c : pending) sizes.emplace(c.hash, c.size);
    // URLs for hashes not asked for this round have no expected size and are ignored.
    std::vector<protocol::ChunkUrl> work;
    std::set<std::string> seen;
    for (auto& u : urls->urls)
      if (sizes.contains(u.hash) && seen.insert(u.hash).second) work.push_back(std::move(u));

    std::mutex m;
    std::vector<ChunkRef> retry;
    bool delivered = false;
    co_await fan_out(work.size(), 16, [&](std::size_t i) -> async::Task<void> {
      const auto& u = work[i];
      ChunkRef chunk{u.hash, sizes.at(u.hash)};
      Tokens tokens = tokens_for(u.hash);
      if (is_cancelled(tokens)) {
        std::lock_guard lock(m);
        failures.emplace_back(u.hash, TransferError::cancelled());
        co_return;
      }
      auto got = co_await download_chunk(session, u.url, chunk, base, std::move(tokens));
      if (auto* bytes = std::get_if<ChunkBuffer>(&got)) {
        co_await on_chunk(u.hash, std::move(*bytes));
        std::lock_guard lock(m);
        delivered = true;
      } else if (std::holds_alternative<Expired>(got)) {
        std::lock_guard lock(m);
        retry.push_back(chunk);
      } else {
        std::lock_guard lock(m);
        failures.emplace_back(u.hash, std::move(std::get<TransferError>(got)));
      }
    });
    if (retry.empty()) break;
    if (round != 19 && (round == 0 || delivered)) {
      pending = std::move(retry);
      continue;
    }
    for (const auto& c : retry) failures.emplace_back(c.hash, bucket_refused(403));
    break;
  }
  co_return failures;
}

bool manifest_valid(const std::string& id, const protocol::Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& c : manifest.chunks) {
    if (!content::is_well_formed_hash(c.hash) || c.size < 1 || c.size > content::kMaxChunk) return false;
    total += c.size;
  }
  return total == manifest.size && content::content_id(manifest.chunks) == id;
}

async::Task<std::expected<Manifests, TransferError>> fetch_manifests(const ProjectSession& session,
                                                                     std::vector<std::string> ids) {
  // Runs of 1000 ids, in order, one request at a time, as the server expects them; the first failure
  // ends the call.
  constexpr std::size_t kRun = 1000;
  Manifests out;
  for (std::size_t start = 0; start < ids.size(); start += kRun) {
    protocol::IdsRequest body;
    body.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(start),
                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kRun)));
    auto answer = co_await post_authed<protocol::ManifestsResponse>(
        session, [&](const http::ServerClient& sc, const std::string& token) {
          return api::manifests(sc, token, session.project, body);
        });
    if (!answer) co_return std::unexpected(TransferError::client(std::move(answer.error())));
    std::set<std::string> asked(body.ids.begin(), body.ids.end());
    out.direct = out.direct || answer->direct;
    for (auto& [id, manifest] : answer->manifests)
      if (asked.contains(id) && manifest_valid(id, manifest)) out.manifests[id] = std::move(manifest);
  }
  co_return out;
}

// ---- packs ----

namespace {

namespace asio = boost::asio;

using Batches = asio::experimental::concurrent_channel<void(boost::system::error_code, FrameBatch)>;
constexpr std::size_t kChecksPerPack = 4;
// Frames up to this size share a buffer with their neighbours; a larger one gets a buffer of its own and
// is read straight into it.
constexpr std::size_t kSharedFrameMax = 256u << 10;
// A buffer of shared frames goes on to be checked and kept once it holds this many bytes of them.
constexpr std::size_t kSharedBatchBytes = 1u << 20;
// The most one read asks for past the bytes the frame under way needs.
constexpr std::size_t kReadAhead = 256u << 10;
static_assert(kSharedBatchBytes + 2 * (content::kFrameHeaderSize + kSharedFrameMax) + kReadAhead <
                  ChunkBuffer::capacity(),
              "a batch and the reads past it fit in one buffer");

struct PackAttempt {
  enum class End { Complete, Stalled, ReadError, TooLong, Abandoned };
  End end = End::Complete;
  std::optional<http::ClientError> error;
  std::set<std::string> received;
  bool cut = false;  // the answer ended inside a frame: bytes were left over that make no whole frame
};

bool is_stall(const transport::Failure& f) {
  return f.timed_out;
}

// Which frames of the batch hash to their names. Many bytes are hashed on the blocking pool, so that the
// strand stays free to read.
async::Task<std::vector<char>> check_frames(const FrameBatch& batch) {
  auto check = [&] {
    std::vector<char> good;
    good.reserve(batch.frames.size());
    for (const auto& f : batch.frames) good.push_back(content::hash_hex(batch.bytes(f)) == f.hash);
    return good;
  };
  if (batch.total() < (256u << 10)) co_return check();
  co_return co_await async::run_blocking(check);
}

// Reads a pack answer, handing each frame that was asked for, not seen yet and whose bytes hash to its
// name to `accept`. Answer bytes are read in large pieces straight into a buffer of the pool and the
// frames are cut there, so that a run of small frames costs one wake of the reader, one check and one
// hand-on instead of one of each per frame; a large frame gets a buffer of its own. Stops at a frame
// that would take the answer past `cap` bytes or announces more than a chunk can hold, and (checked
// between frames) once `abandon` says nobody waits any more. The batches are checked and handed on by
// kChecksPerPack lanes while the answer goes on being read; a batch waits for a free lane.
async::Task<PackAttempt> read_pack(const ProjectSession& session, transport::Response& answer,
                                   const std::vector<ChunkRef>& chunks, const OnFrames& accept,
                                   const std::function<bool()>& abandon) {
  PackAttempt a;
  std::map<std::string_view, std::uint64_t> expected;
  for (const auto& c : chunks) expected.emplace(c.hash, c.size);
  const std::uint64_t cap = pack_cap(chunks);
  auto ex = co_await asio::this_coro::executor;
  Batches batches(ex, 0);
  constexpr std::size_t kHead = content::kFrameHeaderSize;

  // Nobody waits for the attempt's chunks any more: checked between frames and before each further read
  // of a frame under way.
  auto abandoned = [&] {
    if (a.end == PackAttempt::End::Abandoned) return true;
    if (!abandon || !abandon()) return false;
    a.end = PackAttempt::End::Abandoned;
    return true;
  };
  auto failed = [&](const transport::Failure& f) {
    a.end = is_stall(f) ? PackAttempt::End::Stalled : PackAttempt::End::ReadError;
    a.error = http::classify_send_error(session.server, f);
  };
  auto reading = [&]() -> async::Task<void> {
    std::uint64_t announced = 0;
    FrameBatch batch;                // the frames cut so far in the current buffer
    std::size_t filled = 0, at = 0;  // answer bytes in the buffer; where the next frame begins
    Bytes carry;                     // answer bytes read past the frames of a batch handed on
    Bytes skipped;                   // room for the bytes of large frames nobody waits for
    const boost::system::error_code no_error;
    auto send = [&](FrameBatch b) -> async::Task<bool> {
      auto sending = batches.async_send(no_error, std::move(b), asio::as_tuple(asio::use_awaitable));
      auto [closed] = co_await std::move(sending);
      co_return !closed;
    };
    // The buffer's frames go on to be checked; the bytes past them wait in `carry` for the next buffer.
    auto hand_on = [&]() -> async::Task<bool> {
      if (!batch.buffer) co_return true;
      carry.assign(batch.buffer.data() + at, batch.buffer.data() + filled);
      filled = at = 0;
      FrameBatch full = std::exchange(batch, FrameBatch{});
      if (full.frames.empty()) co_return true;  // its buffer goes back to the pool
      co_return co_await send(std::move(full));
    };
    // Until the buffer holds `need` bytes from `at` on: false at the answer's end or on a failure.
    auto fill = [&](std::size_t need) -> async::Task<bool> {
      if (!batch.buffer) {
        auto take = take_chunk_buffer();
        batch.buffer = co_await std::move(take);
        std::copy(carry.begin(), carry.end(), batch.buffer.data());
        filled = carry.size();
        carry.clear();
      }
      while (filled - at < need) {
        const std::size_t want = std::min(ChunkBuffer::capacity() - filled, std::max(need - (filled - at), kReadAhead));
        auto read = answer.read_into({batch.buffer.data() + filled, want});
        auto got = co_await std::move(read);
        if (!got) {
          failed(got.error());
          co_return false;
        }
        if (*got == 0) {  // the end, or a frame cut short
          if (filled > at) a.cut = true;
          co_return false;
        }
        filled += *got;
        if (filled - at < need && abandoned()) co_return false;  // before waiting for more
      }
      co_return true;
    };
    // A frame too large to share a buffer: what of it was read is moved to a buffer of its own, the
    // rest read straight into it. False when the answer ends inside it or the batches are closed.
    auto large_frame = [&](std::string hash, std::size_t length, bool wanted) -> async::Task<bool> {
      at += kHead;
      if (!co_await hand_on()) co_return false;
      const std::size_t in_hand = std::min(carry.size(), length);
      std::span<std::uint8_t> into;
      ChunkBuffer bytes;
      if (wanted) {
        auto take = take_chunk_buffer();
        bytes = co_await std::move(take);
        std::copy(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(in_hand), bytes.data());
        into = {bytes.data() + in_hand, length - in_hand};
      } else {
        skipped.resize(std::min<std::size_t>(length, 1u << 20));
        into = skipped;
      }
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(in_hand));
      for (std::size_t left = length - in_hand; left > 0;) {
        // In slices, so that a frame nobody waits for any more is given up before it is whole.
        auto body_read = answer.read_full(into.first(std::min({left, into.size(), kReadAhead})));
        auto body = co_await std::move(body_read);
        if (!body) {
          failed(body.error());
          co_return false;
        }
        if (*body == 0) {  // cut inside the frame
          a.cut = true;
          co_return false;
        }
        left -= *body;
        if (wanted) into = into.subspan(*body);
        if (left > 0 && abandoned()) co_return false;
      }
      if (!wanted) co_return true;
      bytes.set_size(length);
      FrameBatch alone{std::move(bytes), {}};
      alone.frames.push_back({std::move(hash), 0, length});
      co_return co_await send(std::move(alone));
    };
    for (;;) {
      if (abandoned()) break;
      if (!co_await fill(kHead)) break;  // the end, or a cut header whose frame never arrived
      auto header = content::read_frame_header({batch.buffer.data() + at, kHead});
      announced += kHead + (header ? header->length : 0);
      if (!header || announced > cap) {
        a.end = PackAttempt::End::TooLong;
        break;
      }
      auto it = expected.find(header->hash);
      const bool wanted = it != expected.end() && !a.received.contains(header->hash) && header->length == it->second;
      if (header->length > kSharedFrameMax) {
        if (!co_await large_frame(std::move(header->hash), header->length, wanted)) break;
        continue;
      }
      if (!co_await fill(kHead + header->length)) break;
      if (wanted) batch.frames.push_back({std::move(header->hash), at + kHead, header->length});
      at += kHead + header->length;
      if (at >= kSharedBatchBytes && !co_await hand_on()) co_return;
    }
    // The frames read before the end still count.
    (void)co_await hand_on();
  };
  auto read_then_close = [&]() -> async::Task<void> {
    try {
      co_await reading();
    } catch (...) {
      batches.close();
      throw;
    }
    batches.close();
  };
  auto checking = [&]() -> async::Task<void> {
    for (;;) {
      auto [closed, b] = co_await batches.async_receive(asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
      std::vector<char> good;
      try {
        good = co_await check_frames(b);
      } catch (...) {
        good.assign(b.frames.size(), 0);
      }
      // A duplicate may have been checked meanwhile, in this batch or by another lane.
      std::size_t kept = 0;
      for (std::size_t k = 0; k < b.frames.size(); ++k) {
        if (!good[k] || !a.received.insert(b.frames[k].hash).second) continue;
        if (kept != k) b.frames[kept] = std::move(b.frames[k]);
        ++kept;
      }
      b.frames.resize(kept);
      if (b.frames.empty()) continue;
      try {
        co_await accept(std::move(b));
      } catch (...) {}
    }
  };
  co_await fan_out(1 + kChecksPerPack, 1 + kChecksPerPack,
                   [&](std::size_t lane) { return lane == 0 ? read_then_close() : checking(); });
  co_return a;
}

// `within`, when given, bounds each request's whole exchange, its answer read to the end included.
async::Task<ClientResult<transport::Response>> send_fetch(
    const ProjectSession& session, const std::vector<ChunkRef>& chunks,
    std::optional<std::chrono::milliseconds> within = std::nullopt) {
  protocol::ChunksRequest<std::string> body;
  for (const auto& c : chunks) body.chunks.push_back(c.hash);
  co_return co_await post_authed<transport::Response>(
      session, [&](const http::ServerClient& sc, const std::string& token) {
        return api::fetch_chunks(sc, token, session.project, body, within);
      });
}

bool splittable_status(const http::ClientError& e) {
  const auto* s = e.server();
  return s && (s->status == 404 || s->status >= 500);
}

bool is_transport(const http::ClientError& e) {
  return std::holds_alternative<http::ClientError::Transport>(e.v);
}

}  // namespace

async::Task<void> fetch_worker(const PackFetch& fetch, std::vector<ChunkRef> batch) {
  struct Entry {
    std::vector<ChunkRef> chunks;
    bool retried = false;
  };
  std::vector<Entry> queue{{std::move(batch), false}};
  auto tokens_of = [&](const std::vector<ChunkRef>& chunks) {
    Tokens all;
    for (const auto& c : chunks)
      for (auto& t : fetch.tokens_for(c.hash)) all.push_back(std::move(t));
    return all;
  };
  while (!queue.empty()) {
    Entry entry = std::move(queue.back());
    queue.pop_back();
    std::erase_if(entry.chunks, [&](const ChunkRef& c) { return is_cancelled(fetch.tokens_for(c.hash)); });
    if (entry.chunks.empty()) continue;
    const std::size_t n = entry.chunks.size();
    const std::string label = fetch.label(entry.chunks.front().hash);
    Tokens tokens = tokens_of(entry.chunks);
    if (is_cancelled(tokens)) continue;

    std::optional<TransferError> failure;
    bool splittable = false;
    std::vector<ChunkRef> left;
    auto sent = co_await race(send_fetch(fetch.session, entry.chunks), tokens);
    if (!sent) continue;
    if (!*sent) {
      auto& e = sent->error();
      const auto* transport = std::get_if<http::ClientError::Transport>(&e.v);
      if (transport && transport->message.find("timed out") != std::string::npos) {
        failure = TransferError::stalled(label);
      } else {
        splittable = splittable_status(e);
        failure = TransferError::client(std::move(e));
      }
      left = entry.chunks;
    } else {
      auto attempt =
          co_await read_pack(fetch.session, **sent, entry.chunks, fetch.deliver, [&] { return is_cancelled(tokens); });
      if (attempt.end == PackAttempt::End::Abandoned) continue;
      for (const auto& c : entry.chunks)
        if (!attempt.received.contains(c.hash)) left.push_back(c);
      if (left.empty()) continue;
      if (attempt.end == PackAttempt::End::Stalled) {
        failure = TransferError::stalled(label);
      } else if (attempt.end == PackAttempt::End::ReadError) {
        splittable = true;
        failure = TransferError::client(std::move(*attempt.error));
      } else {
        splittable = true;
        failure = TransferError::damaged(label);
      }
    }
    if (splittable && n >= 2) {
      if (left.size() >= 2) {
        std::size_t half = left.size() / 2;
        queue.push_back({std::vector<ChunkRef>(left.begin() + static_cast<std::ptrdiff_t>(half), left.end()), false});
        left.resize(half);
      }
      queue.push_back({std::move(left), false});
      continue;
    }
    const auto* client = std::get_if<TransferError::Client>(&failure->v);
    if (client && is_transport(client->error) && !entry.retried) {
      queue.push_back({std::move(left), true});
      continue;
    }
    for (const auto& c : left) fetch.fail(c.hash, *failure);
  }
}

// ---- one content in memory ----

namespace {
TransferError too_big(std::uint64_t size, std::uint64_t limit) {
  return TransferError::failed("that file is " + std::to_string(size) + " bytes, more than " + std::to_string(limit) +
                               " can be read at once; write it to a file");
}
}  // namespace

async::Task<std::expected<Bytes, TransferError>> fetch_content(const ProjectSession& session, std::string id,
                                                               std::uint64_t limit, std::chrono::milliseconds within) {
  std::vector<std::string> ids{id};
  auto manifests = co_await fetch_manifests(session, std::move(ids));
  if (!manifests) co_return std::unexpected(std::move(manifests.error()));
  auto it = manifests->manifests.find(id);
  if (it == manifests->manifests.end()) co_return std::unexpected(TransferError::gone(id));
  const protocol::Manifest& manifest = it->second;
  if (manifest.size > limit) co_return std::unexpected(too_big(manifest.size, limit));
  std::map<std::string, std::uint64_t> distinct;
  for (const auto& c : manifest.chunks) distinct.emplace(c.hash, c.size);
  std::vector<ChunkRef> list;
  for (const auto& [hash, size] : distinct) list.push_back({hash, size});

  std::mutex m;
  std::map<std::string, Bytes> received;
  OnChunk store = [&](std::string hash, ChunkBuffer bytes) -> async::Task<void> {
    const auto view = bytes.bytes();
    std::lock_guard lock(m);
    received[std::move(hash)] = Bytes(view.begin(), view.end());
    co_return;
  };
  OnFrames store_frames = [&](FrameBatch batch) -> async::Task<void> {
    std::lock_guard lock(m);
    for (auto& f : batch.frames) {
      const auto view = batch.bytes(f);
      received[std::move(f.hash)] = Bytes(view.begin(), view.end());
    }
    co_return;
  };
  if (manifests->direct) {
    for (auto& group : group_chunks(list, kUrlGroupBytes)) {
      auto failures = co_await download_via_urls(std::move(group), kChunkBase, session, store,
                                                 [](const std::string&) { return Tokens{}; });
      if (!failures.empty()) {
        auto& first = failures.front().second;
        if (first.is<TransferError::Damaged>()) co_return std::unexpected(TransferError::damaged(id));
        co_return std::unexpected(std::move(first));
      }
    }
  } else {
    for (std::size_t start = 0; start < list.size(); start += 1000) {
      std::vector<ChunkRef> batch(list.begin() + static_cast<std::ptrdiff_t>(start),
                                  list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), start + 1000)));
      // A server that drips its answer never stalls it: the whole answer has its own deadline.
      auto sent = co_await send_fetch(session, batch, within);
      if (!sent) {
        const auto* t = std::get_if<http::ClientError::Transport>(&sent.error().v);
        if (t && t->message.find("timed out") != std::string::npos)
          co_return std::unexpected(TransferError::stalled(id));
        co_return std::unexpected(TransferError::client(std::move(sent.error())));
      }
      // Named: the reader keeps a reference to it while it runs.
      const std::function<bool()> never_abandoned;
      auto reading = read_pack(session, *sent, batch, store_frames, never_abandoned);
      auto attempt = co_await std::move(reading);
      if (attempt.end == PackAttempt::End::Stalled) co_return std::unexpected(TransferError::stalled(id));
      // A whole answer that is not a sequence of whole frames is damaged, whatever it carried.
      if (attempt.end == PackAttempt::End::TooLong || attempt.cut)
        co_return std::unexpected(TransferError::damaged(id));
      if (attempt.end == PackAttempt::End::ReadError)
        co_return std::unexpected(TransferError::client(std::move(*attempt.error)));
    }
  }
  Bytes out;
  out.reserve(manifest.size);
  for (const auto& c : manifest.chunks) {
    auto r = received.find(c.hash);
    if (r == received.end()) co_return std::unexpected(TransferError::damaged(id));
    out.insert(out.end(), r->second.begin(), r->second.end());
  }
  co_return out;
}

}  // namespace norvane::transfer
