// The pull against the test server over real sockets, by packs and by signed URLs alike.
#include "transfer/pull.h"

#include "http_testutil.h"
#include "transfer/download.h"
#include "transfer/files.h"
#include "transfer/testutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace norvane::transfer {
namespace {

namespace content = protocol::content;
using ::testing::HasSubstr;
using testing::random_bytes;
using testing::Served;

content::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return content::Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string text_of(const content::Bytes& b) {
  return std::string(b.begin(), b.end());
}
std::vector<std::string> partials(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename().string().ends_with(".norvane-part")) out.push_back(e.path().filename().string());
  return out;
}

class PullTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(served.start());
    served.set_direct(GetParam());
    big = random_bytes(3 * 1024 * 1024 + 12345, 7);
    small = random_bytes(1000, 8);
    big_id = served.put(big);
    small_id = served.put(small);
    root = work.path() / "ws";
    std::filesystem::create_directories(root);
  }
  std::vector<PullOutcome> run_pull(std::vector<PullFile> files, CancelToken cancel = {}) {
    return async::block_on(pull(root, std::move(files), *served.session, cancel));
  }
  PullFile big_file() const { return {"art/big.bin", big_id, "art/deep/big.bin", big.size()}; }
  PullFile small_file() const { return {"small.txt", small_id, "small.txt", small.size()}; }
  // The chunks of the big content, as the server cut them.
  std::vector<content::Chunk> big_chunks() const {
    std::vector<content::Chunk> out;
    auto r = content::ChunkReader::over_memory(big);
    for (auto c = r.next(); c && *c; c = r.next()) out.push_back(std::move(**c));
    return out;
  }
  // Makes every fetch of one chunk fail: its storage URL, or any pack request naming it.
  void refuse_chunk(const std::string& hash) const {
    if (GetParam())
      served.server->add_fault(
          {{"listener", "storage"}, {"path", "/store/chunk/" + hash}, {"status", 404}, {"count", 0}});
    else
      served.server->add_fault(
          {{"path", "/api/projects/{project}/chunks/fetch"}, {"bodyContains", hash}, {"status", 500}, {"count", 0}});
  }

  Served served;
  store::testing::TempFolder work;
  std::filesystem::path root;
  content::Bytes big, small;
  std::string big_id, small_id;
};

TEST_P(PullTest, BringsIdenticalBytesIntoNewFoldersAndLeavesNoPartialFile) {
  auto out = run_pull({big_file(), small_file(), {"copy.bin", big_id, "copy.bin", big.size()}});
  ASSERT_EQ(out.size(), 3u);
  for (const auto& o : out) EXPECT_TRUE(o.outcome) << o.path << ": " << o.outcome.error().text();
  EXPECT_EQ(read_file(root / "art/deep/big.bin"), big);
  EXPECT_EQ(read_file(root / "copy.bin"), big);
  EXPECT_EQ(read_file(root / "small.txt"), small);
  EXPECT_TRUE(partials(root).empty());
  // One manifest request for both uses of the big content; each chunk fetched once.
  EXPECT_EQ(served.count("POST", "/api/projects/" + served.project + "/contents/manifests"), 1u);
  if (GetParam()) {
    EXPECT_EQ(served.count("GET", "/store/chunk/"), big_chunks().size() + 1);
  }
}

TEST_P(PullTest, ChunksSharedAtPlacesOfOtherBlockAlignmentsReachEachFileWhole) {
  // The same bytes 1000 bytes further on: past the first cut both contents share their chunks, at
  // offsets that line up differently with the disk's blocks.
  content::Bytes shifted(small.begin(), small.end());
  shifted.insert(shifted.end(), big.begin(), big.end());
  const std::string shifted_id = served.put(shifted);
  auto out = run_pull({big_file(), {"shifted.bin", shifted_id, "shifted.bin", shifted.size()}});
  for (const auto& o : out) EXPECT_TRUE(o.outcome) << o.path << ": " << o.outcome.error().text();
  EXPECT_EQ(read_file(root / "art/deep/big.bin"), big);
  EXPECT_EQ(read_file(root / "shifted.bin"), shifted);
}

TEST_P(PullTest, AnInterruptedPullResumesFromItsPartialFile) {
  auto chunks = big_chunks();
  ASSERT_GE(chunks.size(), 2u);
  write_file(root / "art/deep/big.bin", "the old version");
  refuse_chunk(chunks.back().hash);
  auto first = run_pull({big_file()});
  ASSERT_FALSE(first[0].outcome);
  EXPECT_EQ(text_of(read_file(root / "art/deep/big.bin")), "the old version");
  EXPECT_EQ(partials(root).size(), 1u);

  ASSERT_TRUE(served.server->clear_faults());
  auto second = run_pull({big_file()});
  ASSERT_TRUE(second[0].outcome) << second[0].outcome.error().text();
  EXPECT_EQ(*second[0].outcome, big.size() - chunks.back().bytes.size());
  EXPECT_EQ(read_file(root / "art/deep/big.bin"), big);
  EXPECT_TRUE(partials(root).empty());
}

TEST_P(PullTest, PartialFilesThatKilledPullsLeftAreReusedOrRemovedByTheNextPull) {
  // One pull of another version killed halfway, one of this version killed after its first chunk.
  auto chunks = big_chunks();
  write_file(root / "art/deep" / part_name("big.bin", small_id), "another version, cut short");
  write_file(root / part_path("art/deep/big.bin", big_id), text_of(chunks.front().bytes));
  ASSERT_EQ(partials(root).size(), 2u);
  auto out = run_pull({big_file()});
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  EXPECT_EQ(*out[0].outcome, chunks.front().bytes.size());  // the bytes already in place
  EXPECT_EQ(read_file(root / "art/deep/big.bin"), big);
  EXPECT_TRUE(partials(root).empty());
}

TEST_P(PullTest, ADamagedChunkIsRefusedForEveryFileNeedingItWithEachFilesOwnPath) {
  // Packs: the test server damages only the first pack, and the halved batches asked again arrive whole.
  if (!GetParam()) GTEST_SKIP();
  write_file(root / "art/deep/big.bin", "keep me");
  served.file_faults({{"corrupt", 1000}});
  auto out = run_pull({big_file(), {"other/name.bin", big_id, "other.bin", big.size()}});
  ASSERT_FALSE(out[0].outcome);
  ASSERT_FALSE(out[1].outcome);
  EXPECT_EQ(out[0].outcome.error().text(), "art/big.bin arrived at the server damaged; try again.");
  EXPECT_EQ(out[1].outcome.error().text(), "other/name.bin arrived at the server damaged; try again.");
  EXPECT_EQ(text_of(read_file(root / "art/deep/big.bin")), "keep me");
  EXPECT_FALSE(std::filesystem::exists(root / "other.bin"));
  EXPECT_TRUE(partials(root).empty());
}

TEST_P(PullTest, AManifestWhoseContentIdDoesNotMatchIsRefused) {
  write_file(root / "small.txt", "mine");
  // The server files the big content's chunk list under the small content's id.
  auto chunks = big_chunks();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : chunks) list.push_back({{"hash", c.hash}, {"size", c.bytes.size()}});
  served.server->add_fault(
      {{"path", "/api/projects/{project}/contents/manifests"},
       {"status", 200},
       {"body", {{"manifests", {{small_id, {{"size", big.size()}, {"chunks", list}}}}}, {"direct", GetParam()}}}});
  auto out = run_pull({{"small.txt", small_id, "small.txt", big.size()}});
  ASSERT_FALSE(out[0].outcome);
  EXPECT_EQ(out[0].outcome.error().text(), "The server no longer has that version of small.txt.");
  EXPECT_EQ(text_of(read_file(root / "small.txt")), "mine");
}

TEST_P(PullTest, CancellingMidPullLeavesTheTargetsAlone) {
  write_file(root / "small.txt", "mine");
  auto fault = served.server->add_fault(
      GetParam() ? nlohmann::json{{"listener", "storage"}, {"hold", true}}
                 : nlohmann::json{{"path", "/api/projects/{project}/chunks/fetch"}, {"hold", true}});
  ASSERT_TRUE(fault);
  CancelToken cancel;
  auto running = std::async(std::launch::async, [&] { return run_pull({big_file(), small_file()}, cancel); });
  const std::string held = GetParam() ? "/store/chunk/" : "/api/projects/" + served.project + "/chunks/fetch";
  EXPECT_TRUE(served.arrived(GetParam() ? "GET" : "POST", held)) << "the pull never asked for the held chunks";
  cancel.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto out = running.get();
  ASSERT_TRUE(served.server->clear_faults());
  for (const auto& o : out) {
    ASSERT_FALSE(o.outcome) << o.path;
    EXPECT_EQ(o.outcome.error().text(), "cancelled");
  }
  EXPECT_EQ(text_of(read_file(root / "small.txt")), "mine");
  EXPECT_FALSE(std::filesystem::exists(root / "art/deep/big.bin"));
}

TEST_P(PullTest, APullWhoseTokenIsCancelledFirstTouchesNothing) {
  CancelToken cancel;
  cancel.cancel();
  auto before = served.count("POST", "/api/");
  auto out = run_pull({big_file()}, cancel);
  ASSERT_FALSE(out[0].outcome);
  EXPECT_TRUE(out[0].outcome.error().is<TransferError::Cancelled>());
  EXPECT_EQ(served.count("POST", "/api/"), before);
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

// What a progress sink saw of each transfer, by path.
class RecordingSink final : public ProgressSink {
 public:
  struct Seen {
    std::uint64_t size = 0;
    int begun = 0;
    std::vector<std::uint64_t> reports;
    std::vector<std::optional<std::string>> ends;
    bool reported_after_end = false;
  };
  Started begin(std::string_view, std::string_view path, std::uint64_t size, const CancelToken& parent) override {
    std::lock_guard lock(m_);
    paths_.emplace_back(path);
    auto& seen = seen_[std::string(path)];
    seen.size = size;
    ++seen.begun;
    return {paths_.size() - 1, parent.child()};
  }
  void progress(std::uint64_t id, std::uint64_t bytes) override {
    std::lock_guard lock(m_);
    auto& seen = seen_[paths_[id]];
    seen.reported_after_end |= !seen.ends.empty();
    seen.reports.push_back(bytes);
  }
  void finish(std::uint64_t id, std::optional<std::string> error) override {
    std::lock_guard lock(m_);
    seen_[paths_[id]].ends.push_back(std::move(error));
  }
  std::map<std::string, Seen> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> paths_;
  std::map<std::string, Seen> seen_;
};

TEST_P(PullTest, WithAProgressSinkEachFileBeginsOnceReportsItsBytesAndEndsOnce) {
  auto sink = std::make_shared<RecordingSink>();
  served.session->progress = sink;
  const auto never_put = random_bytes(5, 99);
  const std::vector<protocol::ChunkRef> refs{{content::hash_hex(never_put), never_put.size()}};
  const PullFile gone{"gone.bin", content::content_id(refs), "gone.bin", never_put.size()};
  auto out = run_pull({big_file(), small_file(), gone});
  served.session->progress = nullptr;
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  ASSERT_TRUE(out[1].outcome) << out[1].outcome.error().text();
  ASSERT_FALSE(out[2].outcome);
  auto seen = sink->seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [path, s] : seen) {
    SCOPED_TRACE(path);
    EXPECT_EQ(s.begun, 1);
    EXPECT_EQ(s.ends.size(), 1u);
    EXPECT_FALSE(s.reported_after_end);
    EXPECT_TRUE(std::is_sorted(s.reports.begin(), s.reports.end()));
  }
  for (const auto& path : {big_file().path, small_file().path}) {
    const auto& s = seen[path];
    EXPECT_EQ(s.ends.front(), std::nullopt) << path;
    ASSERT_FALSE(s.reports.empty()) << path;
    EXPECT_EQ(s.reports.back(), s.size) << path;
  }
  // Failed before its first byte: ended once, with its reason, and nothing reported.
  EXPECT_EQ(seen["gone.bin"].ends.front(), out[2].outcome.error().text());
  EXPECT_TRUE(seen["gone.bin"].reports.empty());
}

TEST_P(PullTest, ManySmallFilesArriveWholeBesideLargeOnesAndAreFlushedTogether) {
  // Enough files to be placed together; now and then one too large to share a buffer with its
  // neighbours; one content wanted twice. Packs come shuffled, each frame twice, in pieces of 1000
  // bytes that cut frames and headers anywhere, and one frame damaged (asked for again).
  std::vector<PullFile> files;
  std::vector<content::Bytes> bytes;
  for (std::size_t i = 0; i < 150; ++i) {
    const std::size_t size = i % 40 == 7 ? (300u << 10) + 17 : 1 + (i * 733) % 5000;
    bytes.push_back(random_bytes(size, 100 + i));
    const std::string path = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
    files.push_back({path, served.put(bytes.back()), path, size});
  }
  files.push_back({"d0/again", files[3].content_id, "d0/again", bytes[3].size()});
  bytes.push_back(bytes[3]);
  if (!GetParam()) served.file_faults({{"shuffle", true}, {"duplicate", true}, {"writeSize", 1000}, {"corrupt", 1}});
  auto out = run_pull(files);
  ASSERT_EQ(out.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(out[i].outcome) << out[i].path << ": " << out[i].outcome.error().text();
    EXPECT_EQ(read_file(root / files[i].target), bytes[i]) << files[i].target;
  }
  EXPECT_TRUE(partials(root).empty());
}

// A target given with what the caller saw there is replaced only while it is still that: a file
// saved over or made there meanwhile stays, its download fails and its partial file is kept; the
// targets still as seen (a file, or none) are replaced. One file placed by itself, and a run of files
// placed together.
TEST_P(PullTest, ATargetChangedSinceTheCallerSawItIsKept) {
  for (const std::size_t count : {std::size_t{2}, std::size_t{70}}) {
    SCOPED_TRACE(count);
    const std::string dir = "run" + std::to_string(count) + "/";
    std::vector<PullFile> files;
    std::vector<content::Bytes> bytes;
    for (std::size_t i = 0; i < count; ++i) {
      bytes.push_back(random_bytes(100 + i, 900 + i + count));
      const std::string path = dir + "f" + std::to_string(i);
      files.push_back({path, served.put(bytes.back()), path, bytes.back().size()});
      if (i % 2 == 0) {  // seen as a file; the others as nothing
        write_file(root / path, "old");
        auto seen = platform::look_at((root / path).string());
        ASSERT_TRUE(seen);
        files.back().seen = SeenTarget{true, seen->size, seen->mtime_ns};
      } else {
        files.back().seen = SeenTarget{};
      }
    }
    // The first two change while their downloads run: one saved over, one made.
    const std::string saved = files[0].target, made = files[1].target;
    set_placement_observer([&](const std::string& target) {
      if (target == saved) write_file(root / saved, "saved over, longer");
      if (target == made) write_file(root / made, "made meanwhile");
    });
    auto out = run_pull(files);
    set_placement_observer({});
    ASSERT_EQ(out.size(), files.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (i < 2) {
        ASSERT_FALSE(out[i].outcome) << files[i].target;
        EXPECT_THAT(out[i].outcome.error().text(), HasSubstr(files[i].path + " changed while its download ran"));
      } else {
        ASSERT_TRUE(out[i].outcome) << files[i].target << ": " << out[i].outcome.error().text();
        EXPECT_EQ(read_file(root / files[i].target), bytes[i]) << files[i].target;
      }
    }
    EXPECT_EQ(text_of(read_file(root / saved)), "saved over, longer");
    EXPECT_EQ(text_of(read_file(root / made)), "made meanwhile");
    EXPECT_EQ(partials(root / dir).size(), 2u);
  }
}

TEST_P(PullTest, ManyFilesOnAFileSystemMountedInsideTheWorkspaceReachTheDiskBeforeTheirNames) {
  // "mounted" stands for a folder another file system is mounted on: it answers a device of its own.
  std::filesystem::create_directories(root / "mounted");
  struct ::stat mount_point {};
  ASSERT_EQ(::stat((root / "mounted").c_str(), &mount_point), 0);
  constexpr std::uint64_t kMounted = ~std::uint64_t{0};
  const auto device = [&](int fd) -> std::expected<std::uint64_t, std::error_code> {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return st.st_dev == mount_point.st_dev && st.st_ino == mount_point.st_ino ? kMounted : st.st_dev;
  };
  std::mutex m;
  std::vector<std::pair<std::string, bool>> events;  // ("flush" or "place", on the mounted one)
  set_file_system_calls({device, [&](int fd) {
                           const bool mounted = device(fd) == kMounted;
                           {
                             std::lock_guard lock(m);
                             events.emplace_back("flush", mounted);
                           }
                           return platform::sync_file_system(fd);
                         }});
  set_placement_observer([&](const std::string& target) {
    std::lock_guard lock(m);
    events.emplace_back("place", target.starts_with("mounted/"));
  });
  std::vector<PullFile> files;
  for (std::size_t i = 0; i < 80; ++i) {
    const auto bytes = random_bytes(1 + i * 53, 500 + i);
    const std::string path = (i % 2 ? "mounted/f" : "here/f") + std::to_string(i);
    files.push_back({path, served.put(bytes), path, bytes.size()});
  }
  auto out = run_pull(files);
  set_file_system_calls({});
  set_placement_observer({});
  for (const auto& o : out) ASSERT_TRUE(o.outcome) << o.path << ": " << o.outcome.error().text();
  // On each file system: flushed before its first file is renamed into place, and again after its last.
  for (const bool mounted : {false, true}) {
    const auto first = [&](const std::string& what) {
      return std::find(events.begin(), events.end(), std::pair{what, mounted}) - events.begin();
    };
    const auto last = [&](const std::string& what) {
      return events.rend() - std::find(events.rbegin(), events.rend(), std::pair{what, mounted}) - 1;
    };
    ASSERT_LT(first("place"), static_cast<long>(events.size())) << mounted;
    EXPECT_LT(first("flush"), first("place")) << (mounted ? "mounted" : "root");
    EXPECT_GT(last("flush"), last("place")) << (mounted ? "mounted" : "root");
  }
}

TEST_P(PullTest, EachPlacedFileTakesTheAskedModeAndAnswersItsSizeAndTime) {
  // Fewer files than are flushed together, and enough to be: each is placed its own way.
  for (const std::size_t count : {3u, 70u}) {
    for (const bool read_only : {true, false}) {
      const std::string folder = std::to_string(count) + (read_only ? "ro" : "rw");
      std::vector<PullFile> files;
      for (std::size_t i = 0; i < count; ++i) {
        const auto bytes = random_bytes(1 + i * 37, 300 + i);
        const std::string path = folder + "/f" + std::to_string(i);
        files.push_back({path, served.put(bytes), path, bytes.size()});
      }
      auto out = async::block_on(pull(root, files, *served.session, {}, read_only));
      ASSERT_EQ(out.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(out[i].outcome) << out[i].path << ": " << out[i].outcome.error().text();
        ASSERT_TRUE(out[i].placed) << out[i].path;
        auto seen = platform::look_at((root / files[i].target).string());
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->writable, !read_only) << files[i].target;
        EXPECT_EQ(out[i].placed->size, files[i].size) << files[i].target;
        EXPECT_EQ(out[i].placed->mtime_ns, seen->mtime_ns) << files[i].target;
      }
    }
  }
}

TEST_P(PullTest, ATargetThatIsANamedPipeIsReplacedWithoutWaitingForAWriter) {
  // The current target is read for chunks to reuse only when it is a file: opening a pipe to read
  // waits for a writer that never comes.
  ASSERT_GE(big_chunks().size(), 2u);
  std::filesystem::create_directories(root / "art/deep");
  const auto pipe = root / big_file().target;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto pulling = std::async(std::launch::async, [&] { return run_pull({big_file()}); });
  if (pulling.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the stuck pull go, so the test fails instead of hanging.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the pull waited on the pipe";
  }
  auto out = pulling.get();
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  EXPECT_EQ(read_file(pipe), big);
}

TEST_P(PullTest, ALinkInTheTargetsPathIsNotFollowed) {
  auto outside = work.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root / "art");
  auto out = run_pull({big_file()});
  ASSERT_FALSE(out[0].outcome);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Pulling into a folder others may write to (print -o /tmp/FILE): a partial file another user left
// under the partial's name, which anyone can work out, is not filled and placed as theirs.
TEST_P(PullTest, APartialFileOfAnotherUserIsNeverFilledOrPlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const auto partial = root / part_path("small.txt", small_id);
  write_file(partial, "left by someone else");
  ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
  std::filesystem::permissions(partial, std::filesystem::perms::all);
  auto out = run_pull({small_file()});
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  EXPECT_EQ(read_file(root / "small.txt"), small);
  struct stat info {};
  ASSERT_EQ(::stat((root / "small.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// A partial file's name that is another name of some other file (a hard link someone made there, in
// a folder others may write to), or a symbolic link: filling it would change that file, wherever it
// is; and a link left there must not stop every later pull of the file.
TEST_P(PullTest, APartialFileThatIsALinkIsNeverFilledOrPlaced) {
  const auto elsewhere = work.path() / "elsewhere.txt";
  write_file(elsewhere, "someone's own file");
  enum class Link { Hard, Symbolic, Dangling };
  for (const Link link : {Link::Hard, Link::Symbolic, Link::Dangling}) {
    for (const bool long_content : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "link " << static_cast<int>(link) << ", long " << long_content);
      const PullFile file = long_content ? big_file() : small_file();
      const auto partial = root / part_path(file.target, file.content_id);
      std::filesystem::create_directories(partial.parent_path());
      std::filesystem::remove(root / file.target);
      if (link == Link::Hard) std::filesystem::create_hard_link(elsewhere, partial);
      if (link == Link::Symbolic) std::filesystem::create_symlink(elsewhere, partial);
      if (link == Link::Dangling) std::filesystem::create_symlink(work.path() / "nothing", partial);
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto out = run_pull({file});
        ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
      }
      EXPECT_EQ(read_file(root / file.target), long_content ? big : small);
      EXPECT_FALSE(std::filesystem::is_symlink(root / file.target));
      EXPECT_TRUE(text_of(read_file(elsewhere)) == "someone's own file") << "the other file was written";
      EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), 1u);
      EXPECT_FALSE(std::filesystem::exists(work.path() / "nothing"));
      EXPECT_TRUE(partials(root).empty());
    }
  }
}

TEST_P(PullTest, FetchOneContentInMemory) {
  auto got = async::block_on(fetch_content(*served.session, big_id, big.size()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);
  auto refused = async::block_on(fetch_content(*served.session, big_id, big.size() - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "that file is " + std::to_string(big.size()) + " bytes, more than " +
                                        std::to_string(big.size() - 1) + " can be read at once; write it to a file");
  served.file_faults({{"corrupt", 1}});
  auto damaged = async::block_on(fetch_content(*served.session, big_id, big.size()));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), big_id + " arrived at the server damaged; try again.");
}

// A content of no chunks: the old file becomes empty, its stale partial file goes, and nothing is asked
// for its chunks.
TEST_P(PullTest, AnEmptyContentReplacesTheOldFileWithNothing) {
  const content::Bytes empty;
  const std::string empty_id = served.put(empty);
  ASSERT_EQ(empty_id, content::content_id(std::vector<protocol::ChunkRef>{}));
  write_file(root / "e.txt", "old text");
  write_file(root / part_path("e.txt", empty_id), "bytes an earlier pull left");
  auto out = run_pull({{"e.txt", empty_id, "e.txt", 0}});
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  EXPECT_EQ(read_file(root / "e.txt"), empty);
  EXPECT_TRUE(partials(root).empty());
  auto got = async::block_on(fetch_content(*served.session, empty_id, 0));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(served.count("POST", "/api/projects/" + served.project + "/chunks/"), 0u);
  EXPECT_EQ(served.count("GET", "/store/"), 0u);
}

// A chunk request sent on to another address (a pack request to the storage listener, a signed URL to
// the API listener) never takes the session's token there.
TEST_P(PullTest, AChunkRequestSentElsewhereCarriesNoToken) {
  if (GetParam())
    served.server->add_fault({{"listener", "storage"},
                              {"status", 307},
                              {"headers", {{"Location", served.server->http_origin() + "/elsewhere"}}},
                              {"count", 0}});
  else
    served.server->add_fault({{"path", "/api/projects/{project}/chunks/fetch"},
                              {"status", 307},
                              {"headers", {{"Location", served.server->storage_origin() + "/elsewhere"}}},
                              {"count", 0}});
  auto out = run_pull({small_file()});
  EXPECT_FALSE(out[0].outcome);
  auto list = served.server->requests();
  ASSERT_TRUE(list);
  std::size_t sent_on = 0;
  for (const auto& r : *list) {
    if (!r.value("target", "").starts_with("/elsewhere")) continue;
    ++sent_on;
    EXPECT_FALSE(testserver::harness::has_recorded_header(r, "Authorization")) << r.dump();
  }
  EXPECT_GT(sent_on, 0u);
}

// What each file was given to cancel it by, by path.
class TokenSink final : public ProgressSink {
 public:
  Started begin(std::string_view, std::string_view path, std::uint64_t, const CancelToken& parent) override {
    std::lock_guard lock(m_);
    auto token = parent.child();
    tokens_[std::string(path)] = token;
    return {next_++, token};
  }
  void progress(std::uint64_t id, std::uint64_t bytes) override {
    std::lock_guard lock(m_);
    reports_[id].push_back(bytes);
  }
  void finish(std::uint64_t, std::optional<std::string>) override {}
  void cancel(const std::string& path) {
    std::lock_guard lock(m_);
    tokens_.at(path).cancel();
  }
  // The bytes reported for the transfer begun `nth` (0 the first).
  std::vector<std::uint64_t> reports(std::uint64_t nth) {
    std::lock_guard lock(m_);
    return reports_[nth];
  }

 private:
  std::mutex m_;
  std::map<std::string, CancelToken> tokens_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> reports_;
  std::uint64_t next_ = 0;
};

// Two files of one content, one cancelled while the chunks both need are held back: when they arrive
// they go to the file still waiting, which arrives whole, and the cancelled one ends cancelled and
// untouched, showing no progress it did not make before it was cancelled.
TEST_P(PullTest, ChunksArrivingAfterAFileWasCancelledGoOnlyToTheOtherFileOfTheirContent) {
  auto sink = std::make_shared<TokenSink>();
  served.session->progress = sink;
  auto fault = served.server->add_fault(
      GetParam() ? nlohmann::json{{"listener", "storage"}, {"hold", true}}
                 : nlohmann::json{{"path", "/api/projects/{project}/chunks/fetch"}, {"hold", true}});
  ASSERT_TRUE(fault);
  auto running = std::async(std::launch::async, [&] {
    return run_pull({big_file(), {"two.bin", big_id, "two.bin", big.size()}});
  });
  const std::string held = GetParam() ? "/store/chunk/" : "/api/projects/" + served.project + "/chunks/fetch";
  EXPECT_TRUE(served.arrived(GetParam() ? "GET" : "POST", held)) << "the pull never asked for the held chunks";
  sink->cancel(big_file().path);
  ASSERT_TRUE(served.server->clear_faults());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto out = running.get();
  served.session->progress = nullptr;
  ASSERT_FALSE(out[0].outcome);
  EXPECT_TRUE(out[0].outcome.error().is<TransferError::Cancelled>());
  ASSERT_TRUE(out[1].outcome) << out[1].outcome.error().text();
  EXPECT_EQ(read_file(root / "two.bin"), big);
  EXPECT_FALSE(std::filesystem::exists(root / big_file().target));
  // Nothing had arrived when it was cancelled.
  for (const auto bytes : sink->reports(0)) EXPECT_EQ(bytes, 0u);
  ASSERT_FALSE(sink->reports(1).empty());
  EXPECT_EQ(sink->reports(1).back(), big.size());
}

INSTANTIATE_TEST_SUITE_P(Roads, PullTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignedUrls" : "Packs"; });

// ---- faults of one road ----

class PackFaults : public PullTest {};

TEST_P(PackFaults, AFrameLongerThanAChunkStopsTheReadAndIsNeverWritten) {
  auto got = async::block_on(fetch_content(*served.session, small_id, 1 << 20));
  ASSERT_TRUE(got);
  served.file_faults({{"oversizeFrame", true}});
  auto refused = async::block_on(fetch_content(*served.session, small_id, 1 << 20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), small_id + " arrived at the server damaged; try again.");
  // In a pull the batch is asked for again and arrives whole.
  served.file_faults({{"oversizeFrame", true}});
  auto out = run_pull({big_file()});
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  EXPECT_EQ(read_file(root / "art/deep/big.bin"), big);
}

TEST_P(PackFaults, APackLongerThanItsFramesCanBeIsCutOff) {
  EXPECT_EQ(pack_cap({{std::string(64, 'a'), 10}, {std::string(64, 'b'), 20}}), 36u + 10 + 36 + 20);
  // A frame the request did not ask for takes the answer past the cap: reading stops there.
  served.file_faults({{"extraFrame", true}});
  auto refused = async::block_on(fetch_content(*served.session, small_id, 1 << 20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), small_id + " arrived at the server damaged; try again.");
  // Every answer is refused alike, and the pull replaces nothing.
  auto out = run_pull({small_file()});
  ASSERT_FALSE(out[0].outcome);
  EXPECT_EQ(out[0].outcome.error().text(), "small.txt arrived at the server damaged; try again.");
  EXPECT_FALSE(std::filesystem::exists(root / "small.txt"));
}

TEST_P(PackFaults, AContentReadInMemoryEndsAtItsDeadlineHoweverSlowlyThePackDrips) {
  // A frame header announcing 64 bytes, then those bytes, one byte every 50 ms: no piece waits long
  // enough to stall, but the whole answer takes seconds.
  const std::string pack = std::string(32, 'a') + std::string("\0\0\0\x40", 4) + std::string(64, 'b');
  served.server->add_fault({{"path", "/api/projects/{project}/chunks/fetch"},
                            {"status", 200},
                            {"rawBody", pack},
                            {"contentType", "application/vnd.norvane.pack"},
                            {"chunkBytes", 1},
                            {"chunkDelayMs", 50},
                            {"count", 0}});
  auto got = async::block_on(fetch_content(*served.session, small_id, 1 << 20, std::chrono::seconds(1)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "The transfer of " + small_id + " stalled; try again to carry on from where it stopped.");
}

// A pack that trickles in: its one frame, a small one and then one of 4 MiB, arrives piece by piece for
// far longer than the test waits. Cancelled while the frame is under way, the pull stops reading before
// the frame is whole.
TEST_P(PackFaults, CancellingWhileAFrameTricklesInStopsReadingIt) {
  struct Case {
    std::size_t content, frame, piece;
    int delay_ms;
  };
  for (const Case c : {Case{2000, 0x740, 1, 20}, Case{5u << 20, 4u << 20, 256u << 10, 1000}}) {
    SCOPED_TRACE(c.frame);
    const auto bytes = random_bytes(c.content, 40 + c.content);
    const PullFile file{"slow.bin", served.put(bytes), "slow.bin", bytes.size()};
    // A frame nobody asked for, each of its bytes a character of the fault's text.
    const std::string length{static_cast<char>(c.frame >> 24), static_cast<char>((c.frame >> 16) & 0xff),
                             static_cast<char>((c.frame >> 8) & 0xff), static_cast<char>(c.frame & 0xff)};
    ASSERT_LT(c.frame + 36, c.content);
    ASSERT_TRUE(served.server->add_fault({{"path", "/api/projects/{project}/chunks/fetch"},
                                          {"status", 200},
                                          {"rawBody", std::string(32, 'a') + length + std::string(c.frame, 'b')},
                                          {"contentType", "application/vnd.norvane.pack"},
                                          {"chunkBytes", c.piece},
                                          {"chunkDelayMs", c.delay_ms},
                                          {"count", 0}}));
    CancelToken cancel;
    // This case's own pack request, not the one of the case before.
    const std::string fetch = "/api/projects/" + served.project + "/chunks/fetch";
    const auto before = served.count("POST", fetch);
    auto running = std::async(std::launch::async, [&] { return run_pull({file}, cancel); });
    EXPECT_TRUE(served.arrived("POST", fetch, before)) << "the pull never asked for the pack";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
    const bool ended = running.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
    ASSERT_TRUE(served.server->clear_faults());
    auto out = running.get();
    EXPECT_TRUE(ended) << "the pull read on after it was cancelled";
    ASSERT_FALSE(out[0].outcome);
    EXPECT_TRUE(out[0].outcome.error().is<TransferError::Cancelled>());
    EXPECT_FALSE(std::filesystem::exists(root / file.target));
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, PackFaults, ::testing::Values(false));

// A content read in memory takes its pack answer whole: bytes left over past the last frame mean the
// answer is not what was sent, even when every chunk it needs came before them.
TEST(PackAnswer, AContentReadInMemoryIsRefusedWhenItsPackEndsInsideAFrame) {
  const content::Bytes bytes = random_bytes(1000, 12);
  const std::string hash = content::hash_hex(bytes);
  const std::string id = content::content_id(std::vector<protocol::ChunkRef>{{hash, bytes.size()}});
  std::string frame;
  content::write_frame(frame, hash, bytes);
  const struct {
    const char* what;
    std::string pack;
    bool whole;
  } cases[] = {
      {"the frame alone", frame, true},
      {"ten stray bytes after it", frame + std::string(10, 'x'), false},
      {"a header cut short after it", frame + frame.substr(0, 35), false},
  };
  std::string answer;
  norvane::testing::LocalServer server;
  server.routes().Post("/api/projects/p/contents/manifests", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"manifests":{")" + id + R"(":{"size":1000,"chunks":[{"hash":")" + hash + R"(","size":1000}]}}})",
                   "application/json");
  });
  server.routes().Post("/api/projects/p/chunks/fetch", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(answer, std::string(content::kPackMediaType));
  });
  server.start();
  auto sc = http::build_server_client(server.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc) << sc.error().text();
  const ProjectSession session{*sc, "token", "p", nullptr, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer = c.pack;
    auto got = async::block_on(fetch_content(session, id, 1 << 20));
    EXPECT_EQ(got.has_value(), c.whole);
    if (got)
      EXPECT_EQ(*got, bytes);
    else
      EXPECT_EQ(got.error().text(), c.whole ? "" : id + " arrived at the server damaged; try again.");
  }
}

class UrlFaults : public PullTest {};

TEST_P(UrlFaults, AnExpiredUrlIsAskedForAgain) {
  served.server->add_fault({{"listener", "storage"}, {"status", 403}, {"count", 1}});
  auto out = run_pull({small_file()});
  ASSERT_TRUE(out[0].outcome) << out[0].outcome.error().text();
  EXPECT_EQ(read_file(root / "small.txt"), small);
  EXPECT_EQ(served.count("POST", "/api/projects/" + served.project + "/chunks/urls"), 2u);
}

TEST_P(UrlFaults, AStorageFailureNeverShowsTheSignedUrl) {
  served.server->add_fault({{"listener", "storage"}, {"drop", "before"}, {"count", 0}});
  auto out = run_pull({small_file()});
  ASSERT_FALSE(out[0].outcome);
  const std::string text = out[0].outcome.error().text();
  EXPECT_THAT(text, HasSubstr("the storage bucket couldn't be reached"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sig=")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/store/")));
}

TEST_P(UrlFaults, ABodyLongerThanTheChunkIsRefusedAsDamaged) {
  served.server->add_fault(
      {{"listener", "storage"}, {"status", 200}, {"rawBody", std::string(small.size() + 1, 'x')}, {"count", 0}});
  auto out = run_pull({small_file()});
  ASSERT_FALSE(out[0].outcome);
  EXPECT_EQ(out[0].outcome.error().text(), "small.txt arrived at the server damaged; try again.");
}

INSTANTIATE_TEST_SUITE_P(SignedUrls, UrlFaults, ::testing::Values(true));

}  // namespace
}  // namespace norvane::transfer
