#include "transfer/push.h"

#include "platform/memory.h"

#include "api.h"
#include "transfer/download.h"
#include "transfer/race.h"
#include "transfer/retry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// The platform layer's reads of files that other programs may change meanwhile.
#include "platform/fdio.h"
#include "platform/files.h"

namespace norvane::transfer {

namespace content = protocol::content;

namespace {
constexpr std::uint64_t kPackBytes = 33554432;  // a pack's chunk bytes at most
}  // namespace

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= raw.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not valid either.
      std::uint32_t cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kLeast[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, n);
    i += n;
  }
  return out;
}

std::vector<std::vector<std::string>> form_packs(const std::vector<std::string>& hashes,
                                                 const std::function<std::uint64_t(const std::string&)>& size_of) {
  std::vector<std::vector<std::string>> packs;
  std::uint64_t total = 0;
  for (const auto& h : hashes) {
    const auto size = size_of(h);
    if (packs.empty() || packs.back().size() > 999 || total + size > kPackBytes) {
      packs.emplace_back();
      total = 0;
    }
    packs.back().push_back(h);
    total += size;
  }
  return packs;
}

namespace {

constexpr std::size_t kMissingSlice = 10000;
// The largest pack body: 1000 frames and 32 MiB of chunk bytes.
constexpr std::size_t kPackRoom = kPackBytes + 1000 * protocol::content::kFrameHeaderSize;
constexpr std::size_t kGroupFiles = 10000;
constexpr std::size_t kGroupRefs = 100000;
constexpr std::size_t kCutLanes = 4;
constexpr std::size_t kSendLanes = 4;
constexpr std::uint64_t kBatchBytes = kPackBytes;  // the new chunks asked about and sent together
constexpr std::size_t kPacksAtOnce = 4;
constexpr std::size_t kUrlsAtOnce = 16;

struct UploadSlot {
  std::mutex m;
  std::optional<TransferError> outcome;
  std::vector<content::ChunkSpan> spans;
  std::uint64_t sent = 0;
  std::uint64_t done = 0;
};

struct ChunkPlace {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

using Source = std::pair<std::size_t, std::uint64_t>;  // file index, offset

using Places = std::vector<std::pair<std::filesystem::path, Source>>;

// The first source that still holds the chunk, read into `into` (`size` bytes of room); the sources
// that failed before it.
struct ReadInto {
  std::optional<std::size_t> found;
  std::vector<std::size_t> failed;
};

ReadInto read_chunk_into(char* into, const std::string& hash, std::uint64_t size, const Places& places) {
  ReadInto r;
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(into), size);
  for (const auto& [path, place] : places) {
    auto read = platform::retry_while_in_use([&]() -> std::expected<void, std::error_code> {
      auto file = platform::open_for_reading(path);
      if (!file) return std::unexpected(file.error());
      if (auto error = platform::read_exact_at(file->get(), bytes, place.second)) return std::unexpected(error);
      return {};
    });
    if (read && content::hash_hex(bytes) == hash) {
      r.found = place.first;
      return r;
    }
    r.failed.push_back(place.first);
  }
  return r;
}

// Bodies kept for the next packs and storage uploads: a body as large as a pack, made anew for each,
// costs more to map than to fill. A body keeps its length between uses, and the spare taken is the
// one that needs the least growth: a string clears every byte it grows by, and clearing is a whole
// extra pass over the bytes before they are read in.
class BodyPool : public std::enable_shared_from_this<BodyPool> {
 public:
  // A body of `size` bytes whose contents are left over from its last use.
  std::shared_ptr<std::string> take(std::size_t size, std::size_t room) {
    std::unique_ptr<std::string> body;
    {
      // The shortest spare that is long enough, else the longest.
      const auto better = [size](const auto& a, const auto& b) {
        const bool a_fits = a->size() >= size;
        if (a_fits != (b->size() >= size)) return a_fits;
        return a_fits ? a->size() < b->size() : a->size() > b->size();
      };
      std::lock_guard lock(m_);
      auto fit = std::min_element(spare_.begin(), spare_.end(), better);
      if (fit != spare_.end()) {
        body = std::move(*fit);
        spare_.erase(fit);
      }
    }
    if (!body) {
      body = std::make_unique<std::string>();
      body->reserve(room);  // grown once, never moved to larger memory
      platform::advise_huge_pages(body->data(), room);
    }
    body->resize(size);
    return {body.release(), [pool = shared_from_this()](std::string* b) { pool->give(b); }};
  }

 private:
  void give(std::string* b) {
    std::unique_ptr<std::string> body(b);
    std::lock_guard lock(m_);
    if (spare_.size() < kKept) spare_.push_back(std::move(body));
  }

  static constexpr std::size_t kKept = 16;  // the storage uploads sent at once (packs: 4)
  std::mutex m_;
  std::vector<std::unique_ptr<std::string>> spare_;
};

TransferError changed(const std::filesystem::path& path) {
  return {TransferError::Changed{display_path(path)}};
}

struct Push {
  std::vector<PushEntry>& entries;
  std::chrono::milliseconds base;
  const ProjectSession& session;
  std::vector<std::unique_ptr<UploadSlot>> slots;
  std::map<std::string, ChunkPlace> chunks;
  std::vector<std::string> distinct;
  std::unordered_map<std::string, std::vector<std::size_t>> users;
  std::unordered_map<std::string, std::vector<Source>> sources;
  std::unordered_set<std::string> reported;  // chunks stored or found stored
  bool direct = false;
  std::shared_ptr<BodyPool> bodies = std::make_shared<BodyPool>();
  // The storage uploads of the whole push at once, shared by its sending lanes: a lane near the end of
  // its group leaves what it no longer fills to the others.
  async::Room upload_room{kUrlsAtOnce};

  void mark(std::size_t i, TransferError e) {
    std::lock_guard lock(slots[i]->m);
    if (!slots[i]->outcome) slots[i]->outcome = std::move(e);
  }
  bool is_live(std::size_t i) {
    if (entries[i].token.is_set()) {
      mark(i, TransferError::cancelled());
      return false;
    }
    std::lock_guard lock(slots[i]->m);
    return !slots[i]->outcome;
  }
  void fail_chunk_users(const std::vector<std::string>& hashes, const TransferError& e) {
    for (const auto& h : hashes)
      if (auto it = users.find(h); it != users.end())
        for (auto f : it->second) mark(f, e.duplicate());
  }
  void report_chunk_done(const std::string& hash, std::uint64_t size) {
    reported.insert(hash);
    auto it = users.find(hash);
    if (it == users.end()) return;
    for (auto f : it->second) {
      std::uint64_t v = 0;
      {
        std::lock_guard lock(slots[f]->m);
        slots[f]->done += size;
        v = std::min(slots[f]->done, entries[f].size);
      }
      if (entries[f].progress) entries[f].progress(v);
    }
  }
  void add_sent(std::size_t f) {
    std::lock_guard lock(slots[f]->m);
    ++slots[f]->sent;
  }
  Tokens chunk_tokens(const std::string& hash) const {
    Tokens t;
    if (auto it = users.find(hash); it != users.end())
      for (auto f : it->second) t.push_back(entries[f].token);
    return t;
  }
  std::vector<std::string> drop_cancelled_chunks(std::vector<std::string> hashes) const {
    std::erase_if(hashes, [&](const std::string& h) { return is_cancelled(chunk_tokens(h)); });
    return hashes;
  }
  // Files are cut while earlier chunks are sent, so a chunk may gain users after its work began waiting
  // on the tokens of those it had then: work given up because they all cancelled marks only the users
  // whose own token is set, and the others keep needing the chunk (the re-check sends it again).
  void mark_cancelled_users(const std::vector<std::string>& hashes) {
    for (const auto& h : hashes)
      if (auto it = users.find(h); it != users.end())
        for (auto f : it->second)
          if (entries[f].token.is_set()) mark(f, TransferError::cancelled());
  }
  void mark_changed_sources(const std::vector<std::size_t>& failed) {
    for (auto i : failed) mark(i, changed(entries[i].path));
  }
  // Copies of the places of a chunk, for a blocking reader.
  Places places_of(const std::string& hash) const {
    Places out;
    if (auto it = sources.find(hash); it != sources.end())
      for (const auto& s : it->second) out.emplace_back(entries[s.first].path, s);
    return out;
  }
  // ---- missing checks ----

  async::Task<std::set<std::string>> ask_missing(const std::vector<std::string>& hashes, bool first) {
    std::set<std::string> missing;
    for (std::size_t at = 0; at < hashes.size(); at += kMissingSlice) {
      std::vector<std::string> slice(hashes.begin() + at, hashes.begin() + std::min(hashes.size(), at + kMissingSlice));
      auto r = co_await post_authed<protocol::MissingResponse>(
          session, [&](const http::ServerClient& sc, std::string token) {
            return api::missing_chunks(sc, std::move(token), session.project, {slice});
          });
      if (!r) {
        fail_chunk_users(slice, TransferError::client(r.error()));
        continue;
      }
      if (first && r->direct) direct = true;
      missing.insert(r->missing.begin(), r->missing.end());
    }
    co_return missing;
  }

  // ---- the pack road ----

  // A pack body made frame by frame on a blocking worker: what was read in, and what was not.
  struct BuiltPack {
    std::vector<std::pair<std::string, std::size_t>> sent;  // hash, source
    std::vector<std::size_t> changed;                       // failed sources, chunk after chunk
    std::vector<std::string> missing;                       // chunks no source still holds
  };

  using PackJobs = std::vector<std::tuple<std::string, std::uint64_t, Places>>;

  static std::size_t pack_size(const PackJobs& jobs) {
    std::size_t need = 0;
    for (const auto& job : jobs) need += content::kFrameHeaderSize + std::get<1>(job);
    return need;
  }

  // Each chunk is read straight into its place in the body (as long as the whole pack), behind its
  // frame head; a chunk no source holds leaves its place to the next one.
  static BuiltPack build_pack(std::string& body, const PackJobs& jobs) {
    BuiltPack built;
    std::size_t at = 0;
    for (const auto& [hash, size, places] : jobs) {
      auto r = read_chunk_into(body.data() + at + content::kFrameHeaderSize, hash, size, places);
      built.changed.insert(built.changed.end(), r.failed.begin(), r.failed.end());
      if (!r.found) {
        built.missing.push_back(hash);
        continue;
      }
      const auto head = content::frame_header(hash, size);
      std::memcpy(body.data() + at, head.data(), head.size());
      at += head.size() + size;
      built.sent.emplace_back(hash, *r.found);
    }
    body.resize(at);
    return built;
  }

  async::Task<bool> upload_pack(std::vector<std::string> pack, Tokens tokens) {
    PackJobs jobs;
    for (const auto& h : pack) jobs.emplace_back(h, chunks.at(h).size, places_of(h));
    std::shared_ptr<std::string> body;
    std::expected<BuiltPack, TransferError> built;
    try {
      built = co_await async::run_blocking([&] {
        // Taken here, not on the push's strand: a body that grows is cleared as it grows, and a new
        // one's pages are touched for the first time.
        body = bodies->take(pack_size(jobs), kPackRoom);
        return build_pack(*body, jobs);
      });
    } catch (...) {
      built = std::unexpected(error_text("pack build", std::current_exception()));
    }
    if (!built) {
      fail_chunk_users(pack, built.error());
      co_return true;
    }
    mark_changed_sources(built->changed);
    for (const auto& h : built->missing)
      fail_chunk_users(std::vector<std::string>(1, h), changed(entries[chunks.at(h).file].path));
    const auto& sent = built->sent;
    if (sent.empty()) co_return true;
    auto r = co_await post_authed<void>(session, [&](const http::ServerClient& sc, std::string token) {
      return api::upload_pack(sc, std::move(token), session.project, std::shared_ptr<const std::string>(body), base);
    });
    if (!r) {
      // A request abandoned because every waiting file cancelled is no failure of the chunks' users.
      if (is_cancelled(tokens)) co_return true;
      std::vector<std::string> hashes;
      for (const auto& s : sent) hashes.push_back(s.first);
      fail_chunk_users(hashes, TransferError::client(r.error()));
      co_return true;
    }
    for (const auto& [h, source] : sent) {
      add_sent(source);
      report_chunk_done(h, chunks.at(h).size);
    }
    co_return true;
  }

  async::Task<void> pack_upload_task(std::vector<std::string> pack) {
    pack = drop_cancelled_chunks(std::move(pack));
    if (pack.empty()) co_return;
    Tokens tokens;
    for (const auto& h : pack)
      for (auto& t : chunk_tokens(h)) tokens.push_back(std::move(t));
    if (!is_cancelled(tokens) && co_await race(upload_pack(pack, tokens), tokens)) co_return;
    mark_cancelled_users(pack);
  }

  async::Task<void> upload_packs(const std::vector<std::string>& hashes, std::size_t share) {
    auto packs = form_packs(hashes, [&](const std::string& h) { return chunks.at(h).size; });
    co_await fan_out(packs.size(), std::max<std::size_t>(1, kPacksAtOnce / share),
                     [&](std::size_t i) { return pack_upload_task(std::move(packs[i])); });
  }

  // ---- the signed-URL road ----

  struct Stored {};
  using UnitOutcome = std::variant<Stored, Expired, TransferError>;

  async::Task<UnitOutcome> upload_to_signed_url(const protocol::SignedUpload& target) {
    auto entering = upload_room.enter();
    co_await std::move(entering);
    const async::InRoom inside{upload_room};
    const auto& place = chunks.at(target.hash);
    const auto places = places_of(target.hash);
    std::shared_ptr<std::string> body;
    std::expected<ReadInto, TransferError> read;
    try {
      read = co_await async::run_blocking([&] {
        body = bodies->take(place.size, content::kMaxChunk);  // off the strand, as for a pack
        return read_chunk_into(body->data(), target.hash, place.size, places);
      });
    } catch (...) {
      read = std::unexpected(error_text("chunk read", std::current_exception()));
    }
    if (!read) co_return read.error();
    mark_changed_sources(read->failed);
    if (!read->found) co_return changed(entries[place.file].path);
    transport::Headers headers(target.headers.begin(), target.headers.end());
    auto req = http::storage_request(session.server, "PUT", target.url, headers);
    if (!req) co_return TransferError::failed("the storage bucket couldn't be reached: " + req.error().text());
    req->inner.timeout = chunk_timeout(base, place.size);
    req->inner.shared_body = std::move(body);
    const RetryPolicy policy;
    auto outcome = co_await with_retry(std::move(*req), policy);
    if (!outcome) co_return bucket_unreachable(outcome.error(), target.url);
    const auto status = outcome->status();
    if (status >= 200 && status <= 299) co_return Stored{};
    if (status == 403) co_return Expired{};
    co_return bucket_refused(status);
  }

  async::Task<UnitOutcome> signed_upload_task(const protocol::SignedUpload& target) {
    auto tokens = chunk_tokens(target.hash);
    if (is_cancelled(tokens)) co_return TransferError::cancelled();
    auto r = co_await race(upload_to_signed_url(target), std::move(tokens));
    if (!r) co_return TransferError::cancelled();
    co_return std::move(*r);
  }

  async::Task<void> upload_group(std::vector<std::string> group) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      group = drop_cancelled_chunks(std::move(group));
      if (group.empty()) co_return;
      protocol::ChunksRequest<protocol::HashSizeRequest> ask;
      for (const auto& h : group) ask.chunks.push_back({h, chunks.at(h).size});
      auto answer = co_await post_authed<protocol::UploadsResponse>(
          session, [&](const http::ServerClient& sc, std::string token) {
            return api::chunk_uploads(sc, std::move(token), session.project, ask);
          });
      if (!answer) {
        fail_chunk_users(group, TransferError::client(answer.error()));
        co_return;
      }
      std::set<std::string> targeted;
      std::vector<protocol::SignedUpload> targets;
      for (auto& u : answer->uploads) {
        targeted.insert(u.hash);
        if (chunks.contains(u.hash)) targets.push_back(std::move(u));
      }
      for (const auto& h : group)
        if (!targeted.contains(h)) report_chunk_done(h, chunks.at(h).size);
      std::vector<std::string> confirm, expired;
      std::mutex lists_m;  // units finish on any runtime thread
      co_await fan_out(targets.size(), kUrlsAtOnce, [&](std::size_t i) -> async::Task<void> {
        auto outcome = co_await signed_upload_task(targets[i]);
        std::lock_guard lock(lists_m);
        if (std::holds_alternative<Stored>(outcome))
          confirm.push_back(targets[i].hash);
        else if (std::holds_alternative<Expired>(outcome))
          expired.push_back(targets[i].hash);
        else if (std::get<TransferError>(outcome).is<TransferError::Cancelled>())
          mark_cancelled_users(std::vector<std::string>(1, targets[i].hash));
        else
          fail_chunk_users(std::vector<std::string>(1, targets[i].hash), std::get<TransferError>(outcome));
      });
      if (!confirm.empty()) {
        auto stored = co_await post_authed<protocol::ConfirmedResponse>(
            session, [&](const http::ServerClient& sc, std::string token) {
              return api::chunks_stored(sc, std::move(token), session.project, {confirm});
            });
        if (!stored) {
          fail_chunk_users(confirm, TransferError::client(stored.error()));
        } else {
          std::set<std::string> lacking(stored->missing.begin(), stored->missing.end());
          for (const auto& h : confirm)
            if (!lacking.contains(h)) {
              add_sent(chunks.at(h).file);
              report_chunk_done(h, chunks.at(h).size);
            }
        }
      }
      if (expired.empty()) co_return;
      if (attempt == 0 || (attempt != 19 && !confirm.empty())) {
        group = std::move(expired);
        continue;
      }
      fail_chunk_users(expired, bucket_refused(403));
      co_return;
    }
  }

  async::Task<void> upload_missing_chunks(const std::vector<std::string>& hashes) {
    std::vector<ChunkRef> refs;
    for (const auto& h : hashes) refs.push_back({h, chunks.at(h).size});
    for (const auto& g : group_chunks(refs, kUrlGroupBytes)) {
      std::vector<std::string> group;
      for (const auto& c : g) group.push_back(c.hash);
      co_await upload_group(std::move(group));
    }
  }

  // `share`: how many such uploads run beside this one, splitting the packs at once between them (the
  // storage uploads share the push's one room).
  async::Task<void> upload_chunks(const std::vector<std::string>& hashes, std::size_t share) {
    if (hashes.empty()) co_return;
    if (direct)
      co_await upload_missing_chunks(hashes);
    else
      co_await upload_packs(hashes, share);
  }

  std::vector<std::string> in_distinct(const std::set<std::string>& set) const {
    std::vector<std::string> out;
    for (const auto& h : distinct)
      if (set.contains(h)) out.push_back(h);
    return out;
  }

  // ---- the stages ----

  // Files are cut kCutLanes at a time; the new chunks of every cut file join the batch being gathered,
  // and each full batch is asked about and its missing chunks sent while the cutting goes on.
  struct Batches {
    std::vector<std::size_t> files;  // live files, cut in this order
    std::size_t next_file = 0;
    std::size_t cutting = kCutLanes;  // lanes still cutting
    std::vector<std::string> gathering;
    std::uint64_t gathered = 0;
    std::deque<std::vector<std::string>> ready;
    std::size_t closed = 0;
    async::Waiters woken;
    // The first three batches are an eighth, a quarter and a half of a full one: the server starts
    // storing sooner, while the later ones are cut and their bodies are still new memory.
    std::uint64_t batch_bytes() const { return closed < 3 ? kBatchBytes >> (3 - closed) : kBatchBytes; }
  };

  using Cut = std::expected<std::vector<content::ChunkSpan>, std::error_code>;

  async::Task<std::expected<Cut, TransferError>> cut_file(std::size_t i) {
    std::expected<Cut, TransferError> r;
    try {
      const std::filesystem::path path = entries[i].path;
      r = co_await async::run_blocking(
          [&] { return platform::retry_while_in_use([&] { return content::chunk_file(path); }); });
    } catch (...) {
      r = std::unexpected(error_text("file cutting", std::current_exception()));
    }
    co_return r;
  }

  // The file's chunks in the tables when it holds the content it must; its new chunks join the batch.
  void take_cut(std::size_t i, std::expected<Cut, TransferError> r, Batches& b) {
    if (!r) return mark(i, r.error());
    if (!*r) return mark(i, TransferError::failed(display_path(entries[i].path) + ": " + r->error().message()));
    std::vector<ChunkRef> refs;
    std::uint64_t total = 0;
    for (const auto& s : **r) {
      refs.push_back({s.hash, s.size});
      total += s.size;
    }
    if (content::content_id(refs) != entries[i].id || total != entries[i].size)
      return mark(i, changed(entries[i].path));
    std::lock_guard lock(slots[i]->m);
    slots[i]->spans = std::move(**r);
    for (const auto& s : slots[i]->spans) {
      if (chunks.emplace(s.hash, ChunkPlace{i, s.offset, s.size}).second) {
        distinct.push_back(s.hash);
        b.gathering.push_back(s.hash);
        b.gathered += s.size;
        if (b.gathered >= b.batch_bytes()) close_batch(b);
      } else if (reported.contains(s.hash)) {
        slots[i]->done += s.size;  // stored before this file was cut
      }
      users[s.hash].push_back(i);
      auto& src = sources[s.hash];
      if (src.empty() || src.back().first != i) src.emplace_back(i, s.offset);
    }
  }

  void close_batch(Batches& b) {
    if (b.gathering.empty()) return;
    b.ready.push_back(std::exchange(b.gathering, {}));
    b.gathered = 0;
    ++b.closed;
    b.woken.wake([](std::size_t waiting) { return std::min<std::size_t>(waiting, 1); });
  }

  // A lane that stops cutting, however it stops: the last one sends what is gathered, and every
  // sender looks again whether anything is left to wait for.
  void end_cut_lane(Batches& b) {
    if (--b.cutting == 0) close_batch(b);
    b.woken.wake([](std::size_t waiting) { return waiting; });
  }

  async::Task<void> cut_lane(Batches& b) {
    try {
      while (b.next_file < b.files.size()) {
        const auto i = b.files[b.next_file++];
        auto r = co_await cut_file(i);
        take_cut(i, std::move(r), b);
      }
    } catch (...) {
      end_cut_lane(b);
      throw;
    }
    end_cut_lane(b);
  }

  // The chunks of the batch the server lacks are sent; the others count as done.
  async::Task<void> send_batch(std::vector<std::string> batch) {
    auto missing = co_await ask_missing(batch, true);
    std::vector<std::string> lacking;
    for (auto& h : batch) {
      if (missing.contains(h))
        lacking.push_back(std::move(h));
      else
        report_chunk_done(h, chunks.at(h).size);
    }
    co_await upload_chunks(lacking, kSendLanes);
  }

  async::Task<void> send_lane(Batches& b) {
    for (;;) {
      auto wait = b.woken.wait([&b] { return !b.ready.empty() || b.cutting == 0; });
      co_await std::move(wait);
      if (b.ready.empty()) {
        if (b.cutting == 0) co_return;
        continue;
      }
      auto batch = std::move(b.ready.front());
      b.ready.pop_front();
      co_await send_batch(std::move(batch));
    }
  }

  async::Task<void> cut_and_send() {
    Batches b;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (is_live(i)) b.files.push_back(i);
    co_await fan_out(kCutLanes + kSendLanes, kCutLanes + kSendLanes,
                     [&](std::size_t lane) { return lane < kCutLanes ? cut_lane(b) : send_lane(b); });
  }

  async::Task<void> recheck() {
    std::optional<std::set<std::string>> previous;
    for (int round = 0; round < 5; ++round) {
      std::vector<std::string> live;
      for (const auto& h : distinct)
        for (auto f : users[h])
          if (is_live(f)) {
            live.push_back(h);
            break;
          }
      auto current = co_await ask_missing(live, false);
      if (current.empty()) co_return;
      if (previous && std::ranges::includes(current, *previous)) {
        fail_chunk_users(std::vector<std::string>(current.begin(), current.end()),
                         TransferError::failed("the server keeps losing some of this content; send it again later"));
        co_return;
      }
      co_await upload_chunks(in_distinct(current), 1);
      previous = std::move(current);
    }
  }

  std::size_t span_count(std::size_t i) {
    std::lock_guard lock(slots[i]->m);
    return slots[i]->spans.size();
  }

  async::Task<void> register_contents() {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (is_live(i)) pending.push_back(i);
    for (int round = 0; round < 5 && !pending.empty(); ++round) {
      std::vector<std::string> again_hashes;
      std::vector<std::size_t> again_files;
      for (std::size_t at = 0; at < pending.size();) {
        std::vector<std::size_t> group;
        std::size_t refs = 0;
        for (; at < pending.size() && group.size() < kGroupFiles; ++at) {
          const auto n = span_count(pending[at]);
          if (!group.empty() && refs + n > kGroupRefs) break;
          refs += n;
          group.push_back(pending[at]);
        }
        protocol::ContentsRequest body;
        for (auto f : group) {
          protocol::ChunksRequest<protocol::HashSizeRequest> c;
          std::lock_guard lock(slots[f]->m);
          for (const auto& s : slots[f]->spans) c.chunks.push_back({s.hash, s.size});
          body.contents.push_back(std::move(c));
        }
        auto r = co_await post_authed<protocol::ContentsResponse>(
            session, [&](const http::ServerClient& sc, std::string token) {
              return api::register_contents(sc, std::move(token), session.project, body);
            });
        if (r) {
          for (std::size_t k = 0; k < group.size(); ++k) {
            const auto& e = entries[group[k]];
            if (k >= r->contents.size() || r->contents[k].id != e.id || r->contents[k].size != e.size)
              mark(group[k], TransferError::damaged(display_path(e.path)));
          }
          continue;
        }
        const auto* server = r.error().server();
        if (server && server->code == "missing-chunks" && round <= 3) {
          if (const auto* named = server->body.find("hashes"); named && named->if_array()) {
            std::vector<std::string> texts;
            bool all_texts = true;
            for (const auto& v : *named->if_array()) {
              if (const auto* s = v.if_string())
                texts.push_back(*s);
              else
                all_texts = false;
            }
            if (all_texts) again_hashes.insert(again_hashes.end(), texts.begin(), texts.end());
          }
          again_files.insert(again_files.end(), group.begin(), group.end());
          continue;
        }
        const auto error = TransferError::client(r.error());
        for (auto f : group) mark(f, error.duplicate());
      }
      if (again_files.empty()) co_return;
      std::erase_if(again_hashes, [&](const std::string& h) { return !chunks.contains(h); });
      co_await upload_chunks(again_hashes, 1);
      pending.clear();
      for (auto f : again_files)
        if (is_live(f)) pending.push_back(f);
    }
  }

  std::vector<PushOutcome> outcomes() {
    std::vector<PushOutcome> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].token.is_set()) {
        out.emplace_back(std::unexpected(TransferError::cancelled()));
        continue;
      }
      std::optional<TransferError> outcome;
      std::uint64_t sent = 0;
      {
        std::lock_guard lock(slots[i]->m);
        outcome = slots[i]->outcome;
        sent = slots[i]->sent;
      }
      if (outcome) {
        out.emplace_back(std::unexpected(std::move(*outcome)));
        continue;
      }
      if (entries[i].progress) entries[i].progress(entries[i].size);
      out.emplace_back(PushedFile{sent, sent == 0});
    }
    return out;
  }
};

}  // namespace

async::Task<std::vector<PushOutcome>> push(std::vector<PushEntry> entries, std::chrono::milliseconds base,
                                           const ProjectSession& session) {
  Push p{entries, base, session, {}, {}, {}, {}, {}, {}, false};
  for (std::size_t i = 0; i < entries.size(); ++i) p.slots.push_back(std::make_unique<UploadSlot>());
  co_await p.cut_and_send();
  co_await p.recheck();
  co_await p.register_contents();
  co_return p.outcomes();
}

}  // namespace norvane::transfer
