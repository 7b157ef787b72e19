#include "content.h"
#include "store/store.h"
#include "transfer/push.h"
#include "transfer/race.h"
#include "transfer/retry.h"
#include "transfer_file/transfer_file.h"

#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/lock.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace norvane::transfer_file {

namespace fs = std::filesystem;
using transfer::TransferError;

// The partial file's lock (flock, so other processes see it too) and this process's own record of the
// names in use: each running download's partial file, tag file and destination. A download whose
// destination is another one's partial file (or whose partial file is another one's destination) would
// move its file over the other one's partial file, which that one then moves into place as its own; one
// whose destination is another one's tag file would have that file removed by the other one's end.
class DestinationClaim {
 public:
  static std::expected<std::shared_ptr<DestinationClaim>, std::error_code> take(const fs::path& partial,
                                                                                const fs::path& destination) {
    std::vector<std::string> keys{key_of(partial), key_of(tag_path(partial)), key_of(destination)};
    {
      std::lock_guard lock(registry_mutex());
      for (const auto& key : keys)
        if (registry().contains(key)) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
      registry().insert(keys.begin(), keys.end());
    }
    // A partial file that was there and isn't this user's own (someone else made it, in a folder
    // others may write to) is never written into: renamed into place it would be theirs, to change
    // after its digest was checked. It is removed and made anew, and refused where it can't be removed.
    if (auto own = platform::is_own_regular_file_at(partial); own && !*own && platform::remove_file(partial)) {
      forget(keys);
      return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
    auto held = platform::FileLock::acquire(partial, platform::FileLock::Mode::Exclusive, false);
    if (!held) {
      forget(keys);
      return std::unexpected(held.error());
    }
    return std::shared_ptr<DestinationClaim>(new DestinationClaim(std::move(keys), std::move(*held)));
  }
  ~DestinationClaim() {
    lock_.release();
    forget(keys_);
  }
  int fd() const { return lock_.fd(); }

 private:
  DestinationClaim(std::vector<std::string> keys, platform::FileLock lock)
      : keys_(std::move(keys)), lock_(std::move(lock)) {}
  static std::string key_of(const fs::path& path) {
    std::error_code ec;
    auto key = fs::absolute(path, ec).lexically_normal().native();
    return ec ? path.native() : key;
  }
  static void forget(const std::vector<std::string>& keys) {
    std::lock_guard lock(registry_mutex());
    for (const auto& key : keys) registry().erase(key);
  }
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& registry() {
    static std::set<std::string> s;
    return s;
  }
  std::vector<std::string> keys_;
  platform::FileLock lock_;
};

namespace {

std::string path_error(const fs::path& path, const std::string& why) {
  return store::path_text(path) + ": " + why;
}
TransferError failed_at(const fs::path& path, const std::error_code& ec) {
  return TransferError::failed(path_error(path, ec.message()));
}
TransferError bad_answer(std::string message) {
  return TransferError::client(http::ClientError{http::ClientError::BadAnswer{std::move(message)}});
}

// Printable ASCII and tabs only; anything else counts as no value.
std::optional<std::string> usable_header(const transport::Response& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return v;
}

std::string strip_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The first and last byte a 206 answer's "Content-Range: bytes S-E/T" holds, when its bytes run to the
// end of the file (E is the last byte of T, or T is not known); none otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range(const transport::Response& r) {
  auto v = usable_header(r, "content-range");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const auto dash = s.find('-');
  const auto slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto start = parse_u64(s.substr(0, dash));
  auto last = parse_u64(s.substr(dash + 1, slash - dash - 1));
  if (!start || !last || *last < *start) return std::nullopt;
  const auto total = s.substr(slash + 1);
  if (total != "*") {
    auto size = parse_u64(total);
    if (!size || *last + 1 != *size) return std::nullopt;
  }
  return std::pair{*start, *last};
}

// A chunked body marks its own end: one cut short fails as a read failure instead of ending.
bool is_chunked(const transport::Response& r) {
  auto v = usable_header(r, "transfer-encoding");
  if (!v) return false;
  std::string codings = *v;
  for (auto& c : codings) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto last = codings.find_last_of(',');
  return strip_space(last == std::string::npos ? codings : codings.substr(last + 1)) == "chunked";
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class F>
auto blocking(F fn) -> async::Task<std::expected<std::invoke_result_t<F&>, std::string>> {
  try {
    co_return co_await async::run_blocking(std::move(fn));
  } catch (...) {
    co_return std::unexpected(std::string("background task failed"));
  }
}

using Opened = std::expected<transport::Response, TransferError>;

async::Task<Opened> storage_get(const http::ServerClient& server, const std::string& location,
                                std::optional<std::uint64_t> from) {
  transport::Headers headers;
  if (from) headers.emplace_back("range", fmt::format("bytes={}-", *from));
  auto req = http::storage_request(server, "GET", location, headers);
  if (!req)
    co_return std::unexpected(transfer::bucket_unreachable(transport::Failure::of(req.error().text()), location));
  // No time-out of its own (the file may be large), but a storage that never answers can't hold it for ever.
  req->inner.stall_limit = http::stall_limit();
  const transfer::RetryPolicy policy;
  auto outcome = co_await transfer::with_retry(std::move(*req), policy);
  if (!outcome) co_return std::unexpected(transfer::bucket_unreachable(outcome.error(), location));
  co_return std::move(*outcome);
}

}  // namespace

fs::path partial_path(const fs::path& destination) {
  std::string name = destination.has_filename() ? transfer::display_path(destination.filename()) : std::string();
  if (name.size() >= 247) {
    std::size_t keep = 233;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + "~" + protocol::content::hash_hex(protocol::content::as_bytes(name)).substr(0, 12);
  }
  return destination.parent_path() / (name + ".part");
}

fs::path tag_path(const fs::path& partial) {
  return fs::path(partial.native() + ".tag");
}

void discard_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(tag_path(partial), ec);
}

OpenedDownload OpenedDownload::with_expected_digest(OpenedDownload download, std::string digest) {
  download.expected_digest = std::move(digest);
  return download;
}

async::Task<std::expected<OpenedDownload, TransferError>> open_download(const http::ServerClient& server,
                                                                        std::optional<std::string> token,
                                                                        std::string path, fs::path destination) {
  const auto partial = partial_path(destination);
  const auto tag = tag_path(partial);
  // A partial file this call made is not left behind when the download can't be opened, nor are the
  // folders it made for the destination (innermost first; only while empty).
  struct Fresh {
    fs::path partial;
    bool keep;
    std::vector<fs::path> folders;
    ~Fresh() {
      if (keep) return;
      std::error_code ec;
      if (fs::file_size(partial, ec) == 0 && !ec) fs::remove(partial, ec);
      for (const auto& folder : folders) {
        if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;  // never made
        if (!fs::remove(folder, ec)) return;                              // holds something now
      }
    }
  } fresh{partial, fs::exists(partial), {}};
  if (destination.has_parent_path()) {
    const auto folder = destination.parent_path();
    auto made = co_await blocking([&] {
      std::error_code ec;
      for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code looked;
        if (fs::symlink_status(at, looked).type() != fs::file_type::not_found) break;
        fresh.folders.push_back(at);
        if (at == at.parent_path()) break;
      }
      fs::create_directories(folder, ec);
      return ec;
    });
    if (!made) co_return std::unexpected(TransferError::failed(path_error(folder, made.error())));
    if (*made) co_return std::unexpected(failed_at(folder, *made));
  }
  // One download per destination: the partial and tag files are its own until it ends.
  auto claim = co_await blocking([&] { return DestinationClaim::take(partial, destination); });
  if (!claim) co_return std::unexpected(TransferError::failed(path_error(partial, claim.error())));
  if (!*claim) {
    if ((*claim).error() == std::errc::device_or_resource_busy ||
        (*claim).error() == std::errc::resource_unavailable_try_again) {
      fresh.folders.clear();  // the running download's
      co_return std::unexpected(
          TransferError::failed(store::path_text(destination) + " is being downloaded already; wait for it to end."));
    }
    co_return std::unexpected(failed_at(partial, (*claim).error()));
  }
  auto held = std::move(**claim);
  const int fd = held->fd();

  auto stored = co_await blocking([&]() -> std::optional<std::string> {
    auto text = platform::read_whole_file(tag);
    if (!text || transfer::display_path(fs::path(*text)) != *text) return std::nullopt;
    return std::move(*text);
  });
  std::optional<std::string> stored_tag = stored ? std::move(*stored) : std::nullopt;
  std::uint64_t L = 0;
  if (stored_tag) {
    auto length = co_await blocking([&] { return platform::file_length(fd); });
    if (length && *length) L = **length;
  }
  const std::string stripped = stored_tag ? strip_space(*stored_tag) : std::string();
  auto restart = [&]() -> async::Task<std::expected<void, TransferError>> {
    L = 0;
    auto cut = co_await blocking([&] { return platform::set_length(fd, 0); });
    if (!cut) co_return std::unexpected(TransferError::failed(path_error(partial, cut.error())));
    if (*cut) co_return std::unexpected(failed_at(partial, *cut));
    co_return std::expected<void, TransferError>{};
  };

  auto first_request = [&](bool ranged) {
    auto req = http::request(server, "GET", path, token ? std::optional<std::string_view>(*token) : std::nullopt);
    // The download's request answers only once this does: a server that never answers must not hold it.
    req.inner.stall_limit = http::stall_limit();
    if (ranged) {
      req.inner.headers.emplace_back("range", fmt::format("bytes={}-", L));
      req.inner.headers.emplace_back("if-range", stripped);
    }
    return req;
  };
  auto answer = co_await http::send_checked(server, first_request(L > 0 && stored_tag));
  if (!answer && answer.error().server() && answer.error().server()->status == 416) {
    if (auto r = co_await restart(); !r) co_return std::unexpected(std::move(r.error()));
    answer = co_await http::send_checked(server, first_request(false));
  }
  if (!answer) co_return std::unexpected(TransferError::client(std::move(answer.error())));
  const std::optional<std::string> new_tag = usable_header(*answer, "etag");

  OpenedDownload out{.server = server};
  out.partial = partial;
  out.destination = destination;
  std::uint16_t status = answer->status();
  std::optional<std::uint64_t> asked;  // where the body must begin on a 206
  if (is_redirect(status)) {
    auto location = usable_header(*answer, "location");
    if (!location) co_return std::unexpected(bad_answer("the server's redirect had no location"));
    const bool resume = L > 0 && new_tag && *new_tag == stripped;
    auto stored_answer = co_await storage_get(server, *location, resume ? std::optional(L) : std::nullopt);
    if (!stored_answer) co_return std::unexpected(std::move(stored_answer.error()));
    if (stored_answer->status() == 416) {
      if (auto r = co_await restart(); !r) co_return std::unexpected(std::move(r.error()));
      stored_answer = co_await storage_get(server, *location, std::nullopt);
      if (!stored_answer) co_return std::unexpected(std::move(stored_answer.error()));
    }
    status = stored_answer->status();
    if (status < 200 || status > 299) co_return std::unexpected(transfer::bucket_refused(status));
    out.offset = status == 206 && resume ? L : 0;
    asked = resume ? L : 0;
    out.from_storage = true;
    out.storage_url = *location;
    answer = std::move(*stored_answer);
  } else if (status == 200 || status == 206) {
    out.offset = status == 206 ? L : 0;
    asked = L;
  } else {
    // Only the file itself or a redirect to it is a download; anything else is not written as the file.
    co_return std::unexpected(bad_answer(fmt::format("the server answered the download with HTTP {}", status)));
  }
  const auto range = status == 206 ? content_range(*answer) : std::nullopt;
  auto not_to_the_end = [] { return bad_answer("the server's partial answer doesn't continue the file to its end"); };
  if (status == 206 && (!range || range->first != asked)) co_return std::unexpected(not_to_the_end());
  if (status != 206 && status >= 200 && status <= 299 && status != 200)
    co_return std::unexpected(bad_answer(fmt::format("the storage answered the download with HTTP {}", status)));
  if (auto length = usable_header(*answer, "content-length")) {
    auto n = parse_u64(strip_space(*length));
    if (!n) co_return std::unexpected(bad_answer("the download's length couldn't be read"));
    out.total = out.offset + *n;
  } else if (!is_chunked(*answer)) {
    // Without a length or chunks the body ends where the connection closes, which a file cut short
    // does as well: nothing it brings can be taken as the whole file (an empty body still can).
    out.total = out.offset;
  }
  // The bytes of a 206 end at its range's last byte: a length that ends them earlier leaves the rest out.
  if (range) {
    if (!out.total) out.total = range->second + 1;
    if (*out.total != range->second + 1) co_return std::unexpected(not_to_the_end());
  }
  // A download from the start empties the partial file before the new tag names it, so that bytes of
  // another version can never be continued. This holds also for a partial file left without a tag
  // (L is then 0 though the file is not empty): the new bytes are written from its start, and an
  // older, longer file's tail would otherwise stay behind them.
  if (out.offset == 0)
    if (auto r = co_await restart(); !r) co_return std::unexpected(std::move(r.error()));
  auto wrote = co_await blocking([&]() -> std::error_code {
    if (!new_tag) {
      std::error_code ec;
      fs::remove(tag, ec);
      return {};
    }
    std::error_code ec;
    fs::remove(tag, ec);
    auto file = platform::create_new_file(tag);
    if (!file) return file.error();
    return platform::write_all(file->get(), *new_tag);
  });
  if (!wrote) co_return std::unexpected(TransferError::failed(path_error(tag, wrote.error())));
  if (*wrote) co_return std::unexpected(failed_at(tag, *wrote));
  out.response = std::move(*answer);
  out.claim = std::move(held);
  fresh.keep = true;
  co_return std::move(out);
}

async::Task<std::expected<void, TransferError>> run_download(OpenedDownload download, const CancelToken& cancel,
                                                             ByteCallback progress, CancelToken stopping) {
  const auto& partial = download.partial;
  const auto destination_text = store::path_text(download.destination);
  if (!download.claim || !download.response) co_return std::unexpected(TransferError::failed("no download is open"));
  const int fd = download.claim->fd();
  const bool hashing = download.expected_digest.has_value();
  auto end_with = [&](TransferError e) -> std::expected<void, TransferError> {
    if (hashing && e.is<TransferError::Cancelled>() && !stopping.is_set()) discard_partial(partial);
    return std::unexpected(std::move(e));
  };

  protocol::content::Sha256Stream sha;
  if (hashing && download.offset > 0) {
    auto prefix = co_await blocking([&]() -> std::error_code {
      auto length = platform::file_length(fd);
      if (!length) return length.error();
      std::vector<std::uint8_t> buffer(8192);
      for (std::uint64_t at = 0, end = std::min(*length, download.offset); at < end;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        if (auto ec = platform::read_exact_at(fd, std::span(buffer.data(), n), at)) return ec;
        sha.update(buffer.data(), n);
        at += n;
      }
      return {};
    });
    if (!prefix) co_return end_with(TransferError::failed(prefix.error()));
    if (*prefix) co_return end_with(failed_at(partial, *prefix));
  }

  transfer::ByteProgress meter(std::move(progress), download.total.value_or(0));
  std::uint64_t done = download.offset;
  auto& body = *download.response;
  body.limit_stall(http::stall_limit());
  std::optional<TransferError> failure;
  for (;;) {
    if (cancel.is_set()) {
      failure = TransferError::cancelled();
      break;
    }
    transfer::Tokens tokens{cancel};
    auto piece = co_await transfer::race(body.next_chunk(), std::move(tokens));
    if (!piece) {
      failure = TransferError::cancelled();
      break;
    }
    if (!*piece) {
      const auto& f = piece->error();
      if (f.timed_out)
        failure = TransferError::stalled(destination_text);
      else if (download.from_storage)
        failure = transfer::bucket_unreachable(f, download.storage_url);
      else
        failure = TransferError::client(http::classify_send_error(download.server, f));
      break;
    }
    if (!**piece) break;
    const std::string& bytes = ***piece;
    if (bytes.empty()) continue;
    auto wrote =
        co_await blocking([&] { return platform::write_all_at(fd, protocol::content::as_bytes(bytes), done); });
    if (!wrote || *wrote) {
      failure = wrote ? failed_at(partial, *wrote) : TransferError::failed(path_error(partial, wrote.error()));
      break;
    }
    if (hashing) sha.update(bytes.data(), bytes.size());
    done += bytes.size();
    meter.report(done);
  }
  auto synced = co_await blocking([&] { return platform::sync_file(fd); });
  if (failure) co_return end_with(std::move(*failure));
  if (!synced) co_return end_with(TransferError::failed(path_error(partial, synced.error())));
  if (*synced) co_return end_with(failed_at(partial, *synced));
  // An answer with a known end must have brought all of it; only a chunked one without a length ends here.
  if (download.total && done != *download.total) co_return end_with(TransferError::stalled(destination_text));
  if (!download.total) meter.report(done);
  if (hashing && sha.finish_hex() != *download.expected_digest) {
    discard_partial(partial);
    co_return std::unexpected(TransferError::failed("the downloaded file doesn't match the build; download it again"));
  }
  auto moved = co_await blocking([&] {
    std::error_code ec;
    fs::rename(partial, download.destination, ec);
    if (!ec) {
      std::error_code ignored;
      fs::remove(tag_path(partial), ignored);
    }
    return ec;
  });
  if (!moved) co_return end_with(TransferError::failed(path_error(download.destination, moved.error())));
  if (*moved) co_return end_with(failed_at(download.destination, *moved));
  co_return std::expected<void, TransferError>{};
}

}  // namespace norvane::transfer_file
