// Whole-file uploads with their jobs, and whole-file downloads, against the test server over real
// sockets; the download's answers the test server never gives come from a small local server.
#include "transfer_file/transfer_file.h"

#include "async_testutil.h"
#include "http_testutil.h"
#include "transfer/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace norvane::transfer_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using transfer::testing::random_bytes;
using transfer::testing::Served;
using Bytes = protocol::content::Bytes;

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the caller goes on. An existing file is emptied and filled in place, not replaced by a new one.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::ssize(b));
}
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string read_text(const fs::path& p) {
  auto b = read_bytes(p);
  return std::string(b.begin(), b.end());
}
std::string sha_of(const Bytes& b) {
  return protocol::content::hash_hex(b);
}

// Gives each test its own running server with a session, an empty work folder and the progress
// reports of its uploads. files and fault set how the server behaves; start and finish are the two
// halves of an upload, kept apart so that a test can change the file or the server's answers
// between them.
class WholeFile : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test's body from running, so the tests can use served.session
  // without looking whether it is there.
  void SetUp() override { ASSERT_TRUE(served.start()); }
  // ASSERT returns from this helper alone: when the server refuses the switches the test is marked
  // failed but its body goes on.
  void files(const nlohmann::json& switches) const {
    auto a = served.server->control("POST", "/_control/files", switches);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  void fault(const nlohmann::json& f) const {
    auto r = served.server->add_fault(f);
    ASSERT_TRUE(r) << r.error();
  }
  const http::ServerClient& sc() const { return served.session->server; }
  const std::string& token() const { return served.session->token; }

  fs::path file_of(const Bytes& bytes, const std::string& name = "build.zip") {
    auto p = work.path() / name;
    write_bytes(p, bytes);
    return p;
  }
  // Hashes the file as it is now, then announces it. The same size and digest go into the body
  // and, with the last-write time, into the upload, which is how a later change of the file can be
  // noticed. Calling it again for the same bytes while their upload is open gives that upload back
  // with the parts received so far.
  std::expected<FileUpload, TransferError> start(const fs::path& p, const std::string& name = "game") {
    auto digest = async::block_on(hash_file(p, {}));
    if (!digest) return std::unexpected(digest.error());
    json::Value::Object body{{"name", name}, {"platform", "linux"}, {"size", digest->size}, {"sha256", digest->sha256}};
    return async::block_on(start_upload(sc(), token(), "/api/build-uploads", json::Value(body), p, *digest));
  }
  // Blocks until the job has ended. The reports are added under the mutex; the tests read them
  // only after this has returned.
  std::expected<json::Value, TransferError> finish(const FileUpload& up, CancelToken cancel = {}) {
    return async::block_on(finish_upload(up, std::move(cancel), [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(m);
      reports.emplace_back(done, total);
    }));
  }
  // Uploads the bytes as a build; answers its id.
  std::string uploaded_build(const Bytes& bytes) {
    // EXPECT and an empty answer are used because ASSERT needs a function that returns nothing.
    // The streamed error() is evaluated only when the check fails, so it is not touched on an
    // upload that has a value.
    auto up = start(file_of(bytes, "up.bin"));
    EXPECT_TRUE(up) << up.error().text();
    if (!up) return {};
    auto result = finish(*up);
    EXPECT_TRUE(result) << result.error().text();
    const auto* build = result ? result->find("build") : nullptr;
    const auto* id = build ? build->find("id") : nullptr;
    return id && id->if_string() ? *id->if_string() : std::string();
  }
  // Counts by the start of the target, so a prefix such as "/api/jobs/" takes in the requests for
  // every job.
  std::size_t requests(const std::string& method, const std::string& prefix) const {
    return served.count(method, prefix);
  }

  Served served;
  store::testing::TempFolder work;
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

// ---- uploads ----

TEST(WholeFileParts, BatchesPartsAndTimeOuts) {
  // The large parts are bound by bytes: 64 MiB holds 16 parts of 4 MiB, and 2500 / 16 = 156.25
  // makes 157 batches, the last with 4 parts. The small ones are bound by count: 1000 parts of 16
  // KiB are under 16 MiB, so 2500 of them make batches of 1000, 1000 and 500.
  std::vector<std::uint64_t> parts(2500);
  for (std::uint64_t i = 0; i < parts.size(); ++i) parts[i] = i;
  auto big = transfer::cut_batches(parts, 4u << 20, 2500ull * (4u << 20));
  ASSERT_EQ(big.size(), 157u);  // 64 MiB a batch
  EXPECT_EQ(big[0].size(), 16u);
  auto small = transfer::cut_batches(parts, 16384, 2500ull * 16384);
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small[2].size(), 500u);
  // The time allowed grows with the part: 1 MiB gets 32 seconds on top of the 60 that a part of
  // 100 bytes gets.
  EXPECT_EQ(transfer::part_timeout(1 << 20), std::chrono::seconds(92));
  EXPECT_EQ(transfer::part_timeout(100), std::chrono::seconds(60));
  auto nowhere = http::build_server_client("http://127.0.0.1:9", norvane::testing::plain_policy());
  ASSERT_TRUE(nowhere);
  transfer::FileUpload up{.server = *nowhere};
  // 10 MiB in parts of 4 MiB is 4 + 4 + 2: three parts, and part 2, counted from 0, holds the 2
  // MiB that are left.
  up.size = 10u << 20;
  up.chunk_size = 4u << 20;
  EXPECT_EQ(transfer::part_count(up), 3u);
  EXPECT_EQ(transfer::part_length(up, 2), 2u << 20);
}

// A part number the server names past the file's end has no bytes, however large it is: an offset
// that wraps around must not give it the bytes of the file's start.
TEST(WholeFileParts, APartPastTheEndHasNoBytesEvenWhenItsOffsetWouldWrap) {
  store::testing::TempFolder work;
  const auto p = work.path() / "parts.bin";
  write_bytes(p, random_bytes(12, 9));
  auto nowhere = http::build_server_client("http://127.0.0.1:9", norvane::testing::plain_policy());
  ASSERT_TRUE(nowhere);
  transfer::FileUpload up{.server = *nowhere};
  up.file = p;
  up.size = 12;
  up.chunk_size = 4;
  auto first = async::block_on(transfer::read_part(up, 0));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 4u);
  // With parts of 4 bytes, part 3 starts at 12, exactly the file's end. In 64 bits, 2^62 * 4 wraps
  // to 0 and (2^62 + 1) * 4 wraps to 4, both inside the file. The largest number gives 2^64 - 4,
  // which is past the end, but adding the part's 4 bytes wraps to 0. A bound checked after the
  // multiplication would let these through.
  for (const std::uint64_t part :
       {std::uint64_t{3}, std::uint64_t{1} << 62, (std::uint64_t{1} << 62) + 1, ~std::uint64_t{0}}) {
    auto bytes = async::block_on(transfer::read_part(up, part));
    EXPECT_FALSE(bytes) << "part " << part << " read " << bytes->size() << " bytes";
  }
}

TEST_F(WholeFile, BuildUploadResumesFromReceivedPartsAndEndsWithTheJobsResult) {
  // With jobPolls the job is still running when the upload is completed, so wait_for_job has to
  // ask for it; the count of job requests below rests on this.
  files({{"partSize", 65536}, {"jobPolls", 2}});
  auto bytes = random_bytes(5 * 65536 + 1000, 1);  // six parts
  auto p = file_of(bytes);
  // The first attempt fails at its fourth part. That answer is held until the server holds the other
  // five, so no part is still in flight when the attempt ends: a part cancelled mid-way could land
  // on the server after the second attempt asked what it holds, or be counted among its requests.
  auto held = served.server->add_fault(
      {{"method", "PUT"}, {"path", "/api/build-uploads/{upload}/chunks/3"}, {"status", 500}, {"hold", true}});
  ASSERT_TRUE(held) << held.error();
  auto first = start(p);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->received.empty());
  // finish can't return while the fourth part's answer is held, so it runs on its own thread and
  // this one watches the server meanwhile.
  auto failing = std::async(std::launch::async, [&] { return finish(*first); });
  std::size_t holds = 0;
  // At most 3000 rounds of 10 ms, about 30 seconds, before the test gives up on the five parts.
  for (int i = 0; i < 3000 && holds < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto view = start(p);  // the open upload, with the parts it holds
    ASSERT_TRUE(view) << view.error().text();
    holds = view->received.size();
  }
  ASSERT_EQ(holds, 5u);
  // The fault's id comes from the answer that added it. Once it is released the held 500 goes out
  // and the first attempt can end.
  ASSERT_EQ(served.server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release")
                .status,
            200);
  auto failed = failing.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<TransferError::Client>());

  auto again = start(p);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->upload_id, first->upload_id);
  EXPECT_EQ(again->received.size(), 5u);
  // Counted as a difference, since the first attempt's requests are in the server's list too. Five
  // of six parts are held, so exactly one PUT may follow.
  const auto puts_before = requests("PUT", "/api/build-uploads/");
  reports.clear();
  auto result = finish(*again);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(requests("PUT", "/api/build-uploads/") - puts_before, 6 - again->received.size());
  EXPECT_GE(requests("GET", "/api/jobs/"), 2u);  // followed while "running"
  const auto* build = result->find("build");
  ASSERT_TRUE(build && build->find("sha256"));
  EXPECT_EQ(*build->find("sha256")->if_string(), sha_of(bytes));
  ASSERT_FALSE(reports.empty());
  // The last report gives the whole file, 5 * 65536 + 1000 = 328680 bytes, though this attempt
  // sent one part only: parts the server already holds count as done.
  EXPECT_EQ(reports.back().first, bytes.size());
  EXPECT_EQ(reports.back().second, bytes.size());
}

TEST_F(WholeFile, DirectPartsGoToStorageAloneAndExpiredOnesAreSignedAgain) {
  // Three whole parts, and one PUT to the storage is refused with 403, the answer to an address
  // that is no longer valid. That makes four PUTs in all, and two requests for signed addresses:
  // one for the start and one for the refused part.
  files({{"partSize", 65536}, {"directParts", true}});
  fault({{"listener", "storage"}, {"method", "PUT"}, {"path", "/store/part/*"}, {"status", 403}});
  auto bytes = random_bytes(3 * 65536, 2);
  auto up = start(file_of(bytes));
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE(up->direct);
  auto result = finish(*up);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(requests("POST", up->upload_path + "/parts"), 2u);  // the refused part alone, again
  auto list = served.server->requests();
  ASSERT_TRUE(list);
  std::size_t puts = 0;
  // The server's list holds the requests of both its listeners; only PUTs to the storage's part
  // route matter here. Their addresses are signed, so neither the session's token nor the client's
  // own header may go along with them.
  for (const auto& r : *list) {
    if (r.value("method", "") != "PUT" || !r.value("target", "").starts_with("/store/part/")) continue;
    ++puts;
    EXPECT_FALSE(testserver::harness::has_recorded_header(r, "Authorization")) << r.dump();
    EXPECT_FALSE(testserver::harness::has_recorded_header(r, "X-Norvane-Client")) << r.dump();
  }
  EXPECT_EQ(puts, 4u);
}

TEST_F(WholeFile, UploadIncompleteSendsTheNamedPartsAgainAndIsBounded) {
  files({{"partSize", 65536}});
  auto up = start(file_of(random_bytes(3 * 65536, 3)));
  ASSERT_TRUE(up) << up.error().text();
  const auto complete = up->upload_path + "/complete";
  // The completion is refused once, naming part 1. That part alone is sent a second time and the
  // completion is asked for again, hence two requests on each of the two routes below.
  fault({{"method", "POST"},
         {"path", "/api/build-uploads/{upload}/complete"},
         {"status", 409},
         {"code", "upload-incomplete"},
         {"extra", {{"missing", {1}}}}});
  auto result = finish(*up);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(requests("POST", complete), 2u);
  EXPECT_EQ(requests("PUT", up->upload_path + "/chunks/1"), 2u);

  // A server that keeps answering "upload-incomplete" naming nothing: paused rounds, then its error.
  auto other = start(file_of(random_bytes(1000, 4), "other.zip"), "other");
  ASSERT_TRUE(other) << other.error().text();
  // A count of 0 leaves the fault in place for every completion, where the faults without a count
  // answer a single request.
  fault({{"method", "POST"},
         {"path", "/api/build-uploads/{upload}/complete"},
         {"status", 409},
         {"code", "upload-incomplete"},
         {"error", "Still missing parts."},
         {"count", 0}});
  transfer::ByteProgress meter({}, other->size);
  // Time stands still from here on, so the pauses end only when through_sleeps moves the clock.
  // The test takes no real time and can tell precisely which pauses were begun.
  async::testing::ManualClockScope manual;
  const auto pause = std::chrono::milliseconds(50);
  // Each round after the first follows only once its pause is over.
  auto bounded = async::testing::through_sleeps(manual.clock, {pause, pause}, [&] {
    // Three rounds with a pause between them make three requests but only two pauses. The list of
    // begun sleeps would show a third one, spent uselessly after the last round.
    return async::block_on(transfer::complete_upload(*other, meter, {3, pause}));
  });
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text(), "Still missing parts.");
  EXPECT_EQ(requests("POST", other->upload_path + "/complete"), 3u);
  EXPECT_EQ(manual.clock.begun(), (async::testing::ManualClock::Waiting{pause, pause}));
}

TEST_F(WholeFile, AFileSavedDuringTheUploadIsNeverCompleted) {
  files({{"partSize", 65536}});
  auto bytes = random_bytes(2 * 65536, 5);
  auto p = file_of(bytes);
  auto up = start(p);
  ASSERT_TRUE(up) << up.error().text();
  // Lets the clock move on, so that the second write gets a later last-write time. Only one bit of
  // the content changes and the size stays as it was, so the size can't give the change away.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bytes[7] ^= 1;
  write_bytes(p, bytes);
  auto result = finish(*up);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<TransferError::Changed>());
  EXPECT_THAT(result.error().text(),
              HasSubstr("build.zip changed while it was being sent; try again once it's saved."));
  // The change has to be found before the completion is asked for: once it is, the server would
  // check a mixture of the two versions of the file.
  EXPECT_EQ(requests("POST", up->upload_path + "/complete"), 0u);
}

TEST_F(WholeFile, StartAnswersWithoutIdOrWithAnOversizedPartAreRefused) {
  auto p = file_of(random_bytes(100, 6));
  // In turn: a part size of 0, which could never cover the file; no upload id, without which no
  // path can be built; and a part size one byte over 256 MiB.
  struct Case {
    nlohmann::json body;
    std::string text;
  } cases[] = {
      {{{"exists", false}, {"upload", "0123456789abcdef"}, {"chunkSize", 0}, {"received", nlohmann::json::array()}},
       "no id or chunk size"},
      {{{"exists", false}, {"chunkSize", 65536}, {"received", nlohmann::json::array()}}, "no id or chunk size"},
      {{{"exists", false},
        {"upload", "0123456789abcdef"},
        {"chunkSize", (256ull << 20) + 1},
        {"received", nlohmann::json::array()}},
       "chunk size"},
  };
  for (const auto& c : cases) {
    // Each fault is used up by the start that follows it, so the cases don't see one another's
    // answers.
    fault({{"method", "POST"}, {"path", "/api/build-uploads"}, {"status", 200}, {"body", c.body}});
    auto up = start(p);
    ASSERT_FALSE(up) << c.body.dump();
    EXPECT_THAT(up.error().text(), HasSubstr(c.text)) << c.body.dump();
  }
}

TEST_F(WholeFile, JobEndsFailedInterruptedOrByCancelling) {
  files({{"partSize", 65536}});
  auto done_answer = [](nlohmann::json job) { return nlohmann::json{{"job", std::move(job)}}; };
  // A job the server has never heard of. wait_for_job takes the first state from the completion
  // answer, so this is enough to bring it to its first pause.
  json::Value running = *json::parse_value(R"({"job":{"id":"j1","state":"running"}})");
  struct Case {
    nlohmann::json answer;
    std::string text;
  } cases[] = {
      {done_answer({{"id", "j1"}, {"state", "failed"}, {"error", {{"error", "Size differs."}, {"code", "bad-size"}}}}),
       "Size differs."},
      {done_answer({{"id", "j1"}, {"state", "failed"}}), "the server could not finish that"},
      {done_answer({{"id", "j1"}, {"state", "interrupted"}}),
       "the server stopped before it finished checking the upload; send it again"},
  };
  // The second case has no "error" at all, which brings out the client's own text; the first shows
  // that the server's text wins when there is one.
  for (const auto& c : cases) {
    auto r = async::block_on(wait_for_job(*json::parse_value(c.answer.dump()), sc(), token(), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(requests("GET", "/api/jobs/"), 0u);  // a final state needs no request
  // A failed job is a server error of status 422 with the job's code.
  auto failed = async::block_on(wait_for_job(*json::parse_value(cases[0].answer.dump()), sc(), token(), {}));
  ASSERT_TRUE(failed.error().is<TransferError::Client>());
  const auto* server = std::get<TransferError::Client>(failed.error().v).error.server();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->status, 422);
  EXPECT_EQ(server->code, "bad-size");

  // A job answer without "job" is still running; then the job is gone. The job is asked about after
  // each pause of a second.
  fault({{"method", "GET"}, {"path", "/api/jobs/{job}"}, {"status", 200}, {"body", nlohmann::json::object()}});
  // Must stand before the jobs that are still running are followed: their pauses are to be counted
  // on this clock, not slept through.
  async::testing::ManualClockScope manual;
  const auto second = std::chrono::milliseconds(1000);
  auto unknown = async::testing::through_sleeps(
      manual.clock, {second, second}, [&] { return async::block_on(wait_for_job(running, sc(), token(), {})); });
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().is<TransferError::Client>());
  EXPECT_EQ(std::get<TransferError::Client>(unknown.error().v).error.server()->status, 404);
  // The first request gets the empty object and the second the server's own 404. Had the answer
  // without "job" ended the wait, there would be one request and no 404.
  EXPECT_EQ(requests("GET", "/api/jobs/j1"), 2u);

  // The id is there but is a number, which text_at gives as null, so it ends like an answer
  // without any job.
  auto no_job = async::block_on(wait_for_job(*json::parse_value(R"({"job":{"id":5}})"), sc(), token(), {}));
  ASSERT_FALSE(no_job);
  EXPECT_THAT(no_job.error().text(), HasSubstr("the server answered without a job"));

  // Cancelling ends the pause: the clock stands still, so nothing else could have.
  CancelToken cancel;
  // The requests so far, to be compared after the cancelling: none may be added by it.
  const auto asked = requests("GET", "/api/jobs/");
  auto waiting =
      std::async(std::launch::async, [&] { return async::block_on(wait_for_job(running, sc(), token(), cancel)); });
  // Waits until the pause has truly begun. Cancelled earlier, the token would already be set when
  // the race starts and the test would not show that a running pause is broken off.
  ASSERT_TRUE(manual.clock.wait_for_sleep(second));
  cancel.cancel();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<TransferError::Cancelled>());
  EXPECT_EQ(requests("GET", "/api/jobs/"), asked);
  // The sleep that lost the race is gone from the clock as well, not left waiting there for its
  // second to pass.
  EXPECT_EQ(manual.clock.waiting(second), 0u);
}

// An upload id or a job id the server answers is one segment of the paths built from it: one holding
// "/", ".." or "?" reaches no other route of the server.
TEST_F(WholeFile, IdsTheServerAnswersStayOneSegmentOfTheirPaths) {
  files({{"partSize", 65536}});
  // Put into the path as it stands, this would lead from /api/build-uploads/ to
  // /api/admin/backup-uploads/, another route of the same server.
  const std::string upload_id = "../admin/backup-uploads/0123456789abcdef";
  fault({{"method", "POST"},
         {"path", "/api/build-uploads"},
         {"status", 200},
         {"body",
          {{"exists", false}, {"upload", upload_id}, {"chunkSize", 65536}, {"received", nlohmann::json::array()}}}});
  auto up = start(file_of(random_bytes(100, 7)));
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_FALSE(finish(*up));  // the server knows no such upload
  // Each "/" becomes %2F, so the dots are left without separators around them and mean nothing as
  // a path.
  const std::string escaped = "/api/build-uploads/..%2Fadmin%2Fbackup-uploads%2F0123456789abcdef/";
  // Whether a part or another step of the upload is asked for first doesn't matter, so the two
  // methods are added up: at least one request must have used the escaped path, or the check on
  // the admin routes would prove nothing.
  EXPECT_GE(requests("PUT", escaped) + requests("POST", escaped), 1u);
  for (const char* method : {"GET", "PUT", "POST", "DELETE"}) EXPECT_EQ(requests(method, "/api/admin/"), 0u) << method;

  // The first id climbs out of /api/jobs/ by itself. The second would also cut the path short at
  // "?" and turn the rest into a query.
  for (const std::string job_id : {"../builds/0123456789abcdef", "1?x=/../../builds/0123456789abcdef"}) {
    json::Value running(json::Value::Object{
        {"job", json::Value(json::Value::Object{{"id", json::Value(job_id)}, {"state", json::Value("running")}})}});
    // One pause, then one request, which the server answers with an error because it has no such
    // job. The clock is made anew for each id.
    async::testing::ManualClockScope manual;
    auto r = async::testing::through_sleeps(manual.clock, {std::chrono::milliseconds(1000)},
                                            [&] { return async::block_on(wait_for_job(running, sc(), token(), {})); });
    ASSERT_FALSE(r) << job_id;
    EXPECT_EQ(requests("GET", "/api/builds/"), 0u) << job_id;
  }
  EXPECT_EQ(requests("GET", "/api/jobs/..%2Fbuilds%2F0123456789abcdef"), 1u);
  EXPECT_EQ(requests("GET", "/api/jobs/1%3Fx%3D%2F..%2F..%2Fbuilds%2F0123456789abcdef"), 1u);
}

// ---- downloads ----

class Download : public WholeFile {
 protected:
  // Opens and runs one download to its end. The opened download is moved into run_download with
  // its claim, so the destination is free again for the next fetch, whether this one went well or
  // failed. Without a digest nothing is hashed, and only the length can show that a body was cut.
  std::expected<void, TransferError> fetch(const std::string& path, const fs::path& dest,
                                           std::optional<std::string> digest = std::nullopt) {
    auto opened = async::block_on(open_download(sc(), token(), path, dest));
    if (!opened) return std::unexpected(opened.error());
    auto d = digest ? OpenedDownload::with_expected_digest(std::move(*opened), *digest) : std::move(*opened);
    return async::block_on(run_download(std::move(d), CancelToken{}, {}));
  }
  // The Range header of the last file request the storage got. It is "none" as well when no such
  // request was made or the list can't be read, so "none" is no proof of a request.
  std::string last_storage_range() const {
    auto list = served.server->requests();
    std::string range = "none";
    if (!list) return range;
    for (const auto& r : *list) {
      if (!r.value("target", "").starts_with("/store/file/")) continue;
      range = testserver::harness::recorded_header(r, "Range").value_or("none");
    }
    return range;
  }
};

TEST_F(Download, ABuildComesThroughTheRedirectAndResumesWhereItStopped) {
  auto bytes = random_bytes(3 * 256 * 1024 + 5, 7);
  const auto id = uploaded_build(bytes);
  ASSERT_FALSE(id.empty());
  const auto dest = work.path() / "out" / "deep" / "game.zip";
  const auto partial = partial_path(dest);
  // The file has 3 * 262144 + 5 = 786437 bytes, so the cut at 300000 falls inside it and on no
  // round boundary. The body then ends short of its stated length and the download fails.
  served.file_faults({{"cutAfter", 300000}});
  auto cut = fetch("/api/builds/" + id + "/download", dest, sha_of(bytes));
  ASSERT_FALSE(cut);
  // A failure, unlike a cancelled download with a digest, keeps what has arrived together with the
  // tag that says which version it belongs to.
  EXPECT_EQ(fs::file_size(partial), 300000u);
  EXPECT_EQ(read_text(tag_path(partial)), "\"" + sha_of(bytes) + "\"");

  auto resumed = fetch("/api/builds/" + id + "/download", dest, sha_of(bytes));
  ASSERT_TRUE(resumed) << resumed.error().text();
  // The redirect's tag equals the one in the tag file, so the storage is asked from byte 300000
  // on. The digest still covers the whole file, as the bytes already there are read back and
  // hashed first.
  EXPECT_EQ(last_storage_range(), "bytes=300000-");
  EXPECT_EQ(read_bytes(dest), bytes);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(tag_path(partial)));

  // Served by the API itself, resumed with its own 206.
  files({{"downloadsFromApi", true}});
  served.file_faults({{"cutAfter", 100000}});
  const auto dest2 = work.path() / "api.zip";
  // No digest is given here: the body being shorter than its stated length is enough to refuse it.
  ASSERT_FALSE(fetch("/api/builds/" + id + "/download", dest2));
  auto again = fetch("/api/builds/" + id + "/download", dest2);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_bytes(dest2), bytes);
}

TEST_F(Download, ANewVersionEmptiesThePartialFileBeforeItsTagIsWritten) {
  auto bytes = random_bytes(200000, 8);
  const auto id = uploaded_build(bytes);
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string name;
    std::size_t left;                // bytes of an earlier download left in the partial file
    std::optional<std::string> tag;  // the tag file beside it, if any
  };
  // In the first case the stored tag is sent, but the redirect names another version, so the
  // storage is asked for the whole file. In the second there is no tag, so the 300000 bytes count
  // as none; the new file has 200000, and without the emptying 100000 old bytes would stay behind
  // them.
  for (const Case& c : {
           Case{"an earlier version's bytes under their tag", 5000, "\"old\""},
           // A server that gave no tag leaves none: a fresh start must not write over the old bytes
           // and keep their tail, which the digest of the new bytes alone would never see.
           Case{"a longer file's bytes without a tag", 300000, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const auto dest = work.path() / "game.zip";
    const auto partial = partial_path(dest);
    std::error_code ec;
    // The first case has left a finished file here; it goes, so that the content found at the end
    // is this case's own.
    fs::remove(dest, ec);
    write_bytes(partial, random_bytes(c.left, 9));
    if (c.tag) write_bytes(tag_path(partial), protocol::content::Bytes(c.tag->begin(), c.tag->end()));
    {
      // Opened but never run. The block's end gives up the claim, without which the fetch further
      // down would be refused as a second download.
      auto opened = async::block_on(open_download(sc(), token(), "/api/builds/" + id + "/download", dest));
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->offset, 0u);
      EXPECT_EQ(last_storage_range(), "none");
      // Interrupted here: the new tag must not name the old bytes.
      EXPECT_EQ(fs::file_size(partial), 0u);
      EXPECT_EQ(read_text(tag_path(partial)), "\"" + sha_of(bytes) + "\"");
    }
    // Opening has emptied the partial file and written the new tag, so the old state is set up
    // once more, this time for a whole download.
    fs::remove(tag_path(partial), ec);
    write_bytes(partial, random_bytes(c.left, 9));
    if (c.tag) write_bytes(tag_path(partial), protocol::content::Bytes(c.tag->begin(), c.tag->end()));
    auto got = fetch("/api/builds/" + id + "/download", dest, sha_of(bytes));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(read_bytes(dest), bytes);
  }
}

TEST_F(Download, OneDownloadPerDestination) {
  auto bytes = random_bytes(1000, 10);
  const auto id = uploaded_build(bytes);
  const auto dest = work.path() / "game.zip";
  // The claim is held from the opening on, before a byte of the body is read.
  auto first = async::block_on(open_download(sc(), token(), "/api/builds/" + id + "/download", dest));
  ASSERT_TRUE(first) << first.error().text();
  // In one process the record of names in use refuses this, before the file lock is even tried.
  auto second = async::block_on(open_download(sc(), token(), "/api/builds/" + id + "/download", dest));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("is being downloaded already"));
  ASSERT_TRUE(async::block_on(run_download(std::move(*first), CancelToken{}, {})));
  // Running the first download has given the destination back. The file is there by now, and the
  // rename puts the new one over it.
  EXPECT_TRUE(fetch("/api/builds/" + id + "/download", dest));
  EXPECT_EQ(read_bytes(dest), bytes);
}

// Downloading into a folder others may write to: a partial file another user left under the
// download's name is not filled and renamed into place as theirs; the download makes its own.
TEST_F(Download, APartialFileOfAnotherUserIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  auto bytes = random_bytes(50000, 13);
  const auto id = uploaded_build(bytes);
  ASSERT_FALSE(id.empty());
  const auto dest = work.path() / "shared" / "game.zip";
  const auto partial = partial_path(dest);
  fs::create_directories(dest.parent_path());
  write_bytes(partial, random_bytes(1000, 14));
  // The other user owns the file but everyone may write to it, so no permission stands in the way
  // of filling it. Only the check of its owner keeps the download from doing so.
  ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
  fs::permissions(partial, fs::perms::all);
  auto got = fetch("/api/builds/" + id + "/download", dest, sha_of(bytes));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_bytes(dest), bytes);
  // The owner is the point: the content would be right even if the other user's file had been
  // filled, but its owner could change it after the digest was checked.
  struct stat info {};
  ASSERT_EQ(::stat(dest.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// A partial file that is another name of some other file (the folder copied with its files linked,
// or a link someone made there): resumed or emptied, it would rewrite that file. The download makes
// its own.
TEST_F(Download, APartialFileThatIsAHardLinkIsNeverWritten) {
  auto bytes = random_bytes(50000, 15);
  const auto id = uploaded_build(bytes);
  ASSERT_FALSE(id.empty());
  const auto dest = work.path() / "linked" / "game.zip";
  const auto partial = partial_path(dest);
  fs::create_directories(dest.parent_path());
  const auto elsewhere = work.path() / "elsewhere.bin";
  const auto theirs = random_bytes(1000, 16);
  write_bytes(elsewhere, theirs);
  // Two names for one file: emptying or writing the partial file would do the same to
  // elsewhere.bin.
  fs::create_hard_link(elsewhere, partial);
  auto got = fetch("/api/builds/" + id + "/download", dest, sha_of(bytes));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_bytes(dest), bytes);
  // The link was removed and a new file made under its name, so the other file keeps its bytes and
  // is back to a single link. The destination has one too, as it shares nothing with it.
  EXPECT_EQ(read_bytes(elsewhere), theirs) << "the other file was written";
  EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
  EXPECT_EQ(fs::hard_link_count(dest), 1u);
}

TEST_F(Download, DigestMismatchAndCancellingAPinnedDownloadRemoveBothFiles) {
  auto bytes = random_bytes(100000, 11);
  const auto id = uploaded_build(bytes);
  const auto dest = work.path() / "game.zip";
  const auto partial = partial_path(dest);
  // Digests are compared as text and the computed one is in lower case, so 64 capital letters
  // can't match whatever the bytes are.
  auto wrong = fetch("/api/builds/" + id + "/download", dest, std::string(64, 'A'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the downloaded file doesn't match the build; download it again");
  // Bytes with a wrong digest are of no use to a later download: carrying on from them would fail
  // in the same way each time.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(tag_path(partial)));
  EXPECT_FALSE(fs::exists(dest));

  auto opened = async::block_on(open_download(sc(), token(), "/api/builds/" + id + "/download", dest));
  ASSERT_TRUE(opened);
  // Set before the run, so the loop stops ahead of its first chunk. The stopping token is left
  // unset: with a digest this means the download is given up, and its files go. With stopping set
  // they would stay.
  CancelToken cancel;
  cancel.cancel();
  auto cancelled = async::block_on(
      run_download(OpenedDownload::with_expected_digest(std::move(*opened), sha_of(bytes)), cancel, {}));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<TransferError::Cancelled>());
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Download, BackupsDownloadWithoutADigest) {
  auto bytes = random_bytes(70000, 12);
  auto p = file_of(bytes, "backup.bin");
  auto digest = async::block_on(hash_file(p, {}));
  ASSERT_TRUE(digest);
  json::Value::Object body{{"size", digest->size}, {"sha256", digest->sha256}};
  // The same start and finish serve backups; only the route and the body differ, since a backup is
  // announced without a name or platform.
  auto up = async::block_on(start_upload(sc(), token(), "/api/admin/backup-uploads", json::Value(body), p, *digest));
  ASSERT_TRUE(up) << up.error().text();
  auto result = finish(*up);
  ASSERT_TRUE(result) << result.error().text();
  const auto* backup = result->find("backup");
  ASSERT_TRUE(backup && backup->find("name") && backup->find("name")->if_string());
  // The folder doesn't exist yet; opening the download makes it.
  const auto dest = work.path() / "restore" / "b.backup";
  auto got = fetch("/api/admin/backups/" + *backup->find("name")->if_string() + "/download", dest);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_bytes(dest), bytes);
}

// Answers the test server never gives: no stated length, other redirects, a 206 that does not continue.
TEST(DownloadAnswers, UnknownLengthsRedirectsAndMisplacedRanges) {
  norvane::testing::LocalServer local;
  const std::string body(150000, 'z');
  local.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& rs) {
    // Pieces of 40000, 40000, 40000 and 30000 bytes, then the end is marked. No length is stated,
    // so the total stays unknown and the end of the chunks is what makes the file whole.
    rs.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      return sink.write(body.data() + offset, std::min<std::size_t>(40000, body.size() - offset));
    });
  });
  // The redirect carries a page of its own, which must not end up in the file. It has no tag
  // either, so the download goes through without a tag file.
  local.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 301;
    rs.set_header("Location", local.origin() + "/chunked");
    rs.set_content("<html>moved</html>", "text/html");
  });
  // A success, but neither a file nor a redirect to one: it must not become an empty file at the
  // destination.
  local.routes().Get("/nothing", [&](const httplib::Request&, httplib::Response& rs) { rs.status = 204; });
  // Nothing was there to resume, so the body has to begin at byte 0. This range does run to the
  // file's end, 19 + 1 = 20, and is refused for its start at 10 alone.
  local.routes().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 206;
    rs.set_header("ETag", "\"v1\"");
    rs.set_header("Content-Range", "bytes 10-19/20");
    rs.set_content("0123456789", "application/octet-stream");
  });
  local.start();
  auto sc = http::build_server_client(local.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc);
  store::testing::TempFolder work;
  auto run = [&](const std::string& path, const fs::path& dest) -> std::expected<void, TransferError> {
    auto opened = async::block_on(open_download(*sc, std::nullopt, path, dest));
    if (!opened) return std::unexpected(opened.error());
    return async::block_on(run_download(std::move(*opened), CancelToken{}, {}));
  };
  auto chunked = run("/chunked", work.path() / "a.bin");
  ASSERT_TRUE(chunked) << chunked.error().text();
  EXPECT_EQ(read_text(work.path() / "a.bin"), body);
  auto moved = run("/moved", work.path() / "b.bin");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(read_text(work.path() / "b.bin"), body);
  auto nothing = run("/nothing", work.path() / "c.bin");
  ASSERT_FALSE(nothing);
  EXPECT_THAT(nothing.error().text(), HasSubstr("HTTP 204"));
  EXPECT_FALSE(fs::exists(work.path() / "c.bin"));
  auto elsewhere = run("/elsewhere", work.path() / "d.bin");
  ASSERT_FALSE(elsewhere);
  EXPECT_THAT(elsewhere.error().text(), HasSubstr("doesn't continue the file"));
  EXPECT_FALSE(fs::exists(work.path() / "d.bin"));
}

// A server or storage that takes the request and never answers it: the opening fails once nothing
// has moved for the stall limit, instead of holding the download's request for ever.
TEST(DownloadAnswers, ASilentServerOrStorageEndsTheOpening) {
  // Lets the silent handlers go as soon as the test is done with them; their 60 seconds are only
  // the upper bound.
  std::promise<void> give_up;
  std::shared_future<void> given_up = give_up.get_future().share();
  norvane::testing::LocalServer local;
  local.routes().Get("/silent", [given_up](const httplib::Request&, httplib::Response&) {
    given_up.wait_for(std::chrono::seconds(60));
  });
  local.routes().Get("/silent-store", [given_up](const httplib::Request&, httplib::Response&) {
    given_up.wait_for(std::chrono::seconds(60));
  });
  // Answers at once and sends the client on to a storage that stays silent, so that the limit is
  // tried on the second request as well as on the first.
  local.routes().Get("/to-silent-store", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 302;
    rs.set_header("Location", local.origin() + "/silent-store");
    rs.set_header("ETag", "\"v1\"");
  });
  local.start();
  auto sc = http::build_server_client(local.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc);
  store::testing::TempFolder work;
  // One second instead of the usual limit. It holds for the whole process, so each way out of this
  // test puts 60 seconds back for the tests after it.
  http::set_stall_limit_for_testing(std::chrono::seconds(1));
  for (const std::string path : {"/silent", "/to-silent-store"}) {
    // On its own thread, so that an opening that never ends shows as a failure after 30 seconds
    // and doesn't hold up the whole test run.
    auto opening = std::async(std::launch::async, [&] {
      return async::block_on(open_download(*sc, std::nullopt, path, work.path() / "a.bin"));
    });
    const bool ended = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // FAIL leaves the function, and the future of std::async waits for its task when it is
    // destroyed. The handlers must be let go first, or that wait would last as long as they do.
    if (!ended) {
      give_up.set_value();
      http::set_stall_limit_for_testing(std::chrono::seconds(60));
      FAIL() << path << ": the download's opening waited for an answer without a limit";
    }
    auto opened = opening.get();
    EXPECT_FALSE(opened) << path;
    EXPECT_FALSE(fs::exists(work.path() / "a.bin")) << path;
  }
  give_up.set_value();
  http::set_stall_limit_for_testing(std::chrono::seconds(60));
}

// Answers written as given, one per connection, chosen by the request's path; the HTTP library's own
// server would take a Range request apart and answer it itself.
class CannedServer {
 public:
  // Port 0 lets the system choose a free port, and getsockname reads back which one it was. The
  // thread is started last, when the listener, the port and all members are ready for it.
  explicit CannedServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the blocked accept fail, which ends serve. Joining before that would wait for
  // ever.
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A copy, taken under the lock because serve may be adding to the list at that moment.
  std::vector<std::string> heads() {
    std::lock_guard lock(m_);
    return heads_;
  }

 private:
  // Takes one connection at a time: reads the head, looks up its path, writes the answer and
  // closes. The close is part of the answer, since it is what ends a body without a length.
  void serve() {
    for (;;) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char b[4096];
      // A head may come in several reads, so it is gathered up to the empty line. A connection
      // closed before that ends the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::read(c, b, sizeof b);
        if (got <= 0) break;
        head.append(b, static_cast<std::size_t>(got));
      }
      // The target stands between the first two spaces: for "GET /closed HTTP/1.1" it starts at 4
      // and gives "/closed".
      const auto from = head.find(' ') + 1;
      const auto it = answers_.find(head.substr(from, head.find(' ', from) - from));
      const std::string answer =
          it == answers_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second;
      {
        // Noted before the answer goes out, so a client that has its answer can count on finding
        // its request in heads().
        std::lock_guard lock(m_);
        heads_.push_back(head);
      }
      // One write may take only a part of a large answer, so it goes on from where the last one
      // stopped, or ends when the client has gone.
      for (std::size_t at = 0; at < answer.size();) {
        const auto put = ::write(c, answer.data() + at, answer.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
      ::close(c);
    }
  }
  std::map<std::string, std::string> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> heads_;
};

// A body with no stated length that ends only because the connection closed: a connection cut in the
// middle looks the same, so such a body is never taken as the whole file, whether the server or the
// storage it redirects to sent it. The partial file is kept to carry on from.
TEST(DownloadAnswers, ABodyEndedOnlyByTheConnectionClosingIsNotTheWholeFile) {
  const std::string body(90000, 'q');
  // Neither a length nor chunks: open_download then sets the total to the offset, here 0. The
  // 90000 bytes that arrive don't equal it, so the download ends as stalled even though everything
  // was sent.
  const std::string closed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  CannedServer storage({{"/closed", closed}});
  CannedServer front({{"/closed", closed},
                      {"/to-closed", "HTTP/1.1 302 Found\r\nLocation: " + storage.origin() +
                                         "/closed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}});
  auto sc = http::build_server_client(front.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc);
  store::testing::TempFolder work;
  for (const std::string path : {"/closed", "/to-closed"}) {
    SCOPED_TRACE(path);
    const auto dest = work.path() / ("got" + path.substr(1) + ".bin");
    auto opened = async::block_on(open_download(*sc, std::nullopt, path, dest));
    // The opening itself succeeds, as nothing in the head is wrong; the body is refused only once
    // it has ended.
    ASSERT_TRUE(opened) << opened.error().text();
    auto got = async::block_on(run_download(std::move(*opened), CancelToken{}, {}));
    ASSERT_FALSE(got) << "a body that may have been cut was put in place";
    EXPECT_TRUE(got.error().is<TransferError::Stalled>()) << got.error().text();
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(read_text(partial_path(dest)), body);
  }
}

// A resumed download whose partial answer stops before the end of the file it names (bytes 10-19 of
// a file of 30, or bytes 10-29 with a length of only 10): the rest is still missing, so the file is
// not put in place as whole, whether the server or the storage it redirects to answered.
TEST(DownloadAnswers, APartialAnswerThatStopsShortOfTheFilesEndIsNotTheWholeFile) {
  const std::string whole = "0123456789abcdefghijKLMNOPQRST";
  // The range ends at byte 19 of a file of 30: 19 + 1 isn't 30, so content_range takes it as no
  // usable range at all.
  const std::string short_range =
      "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 10-19/30\r\n"
      "Content-Length: 10\r\nConnection: close\r\n\r\n" +
      whole.substr(10, 10);
  // Says the rest of the file, but its length gives only half of it.
  const std::string short_length =
      "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 10-29/30\r\n"
      "Content-Length: 10\r\nConnection: close\r\n\r\n" +
      whole.substr(10, 10);
  std::map<std::string, std::string> answers{{"/api-range", short_range}, {"/store-range", short_range}};
  CannedServer canned(answers);
  // The storage address is known once the server listens: the redirect is added to a second one.
  CannedServer front({{"/to-store", "HTTP/1.1 302 Found\r\nETag: \"v1\"\r\nLocation: " + canned.origin() +
                                        "/store-range\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
                      {"/api-range", short_range},
                      {"/api-length", short_length}});
  auto sc = http::build_server_client(front.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc);
  store::testing::TempFolder work;
  for (const std::string path : {"/api-range", "/to-store", "/api-length"}) {
    SCOPED_TRACE(path);
    const auto dest = work.path() / ("got" + path.substr(1) + ".bin");
    const auto partial = partial_path(dest);
    // The first ten bytes and the tag "v1" make the opening resume: it asks for bytes from 10 on,
    // and each answer begins there, so only their ends are at fault.
    write_bytes(partial, Bytes(whole.begin(), whole.begin() + 10));
    write_bytes(tag_path(partial), Bytes{'"', 'v', '1', '"'});
    auto opened = async::block_on(open_download(*sc, std::nullopt, path, dest));
    // Starts out as a success, so the check below depends on the opening when that already refuses
    // the answer. The test accepts a refusal at either step.
    std::expected<void, TransferError> got;
    if (opened) {
      EXPECT_EQ(opened->offset, 10u);
      got = async::block_on(run_download(std::move(*opened), CancelToken{}, {}));
    } else {
      EXPECT_THAT(opened.error().text(), HasSubstr("doesn't continue the file to its end"));
    }
    EXPECT_FALSE(opened && got) << "20 bytes of a file of 30 were put in place";
    EXPECT_FALSE(fs::exists(dest));
  }
  // Both asked for the rest of the file.
  auto asked = [](CannedServer& s) {
    for (const auto& h : s.heads())
      if (h.find("bytes=10-") == std::string::npos) return false;
    return !s.heads().empty();
  };
  EXPECT_TRUE(asked(front));
  EXPECT_TRUE(asked(canned));
}

TEST(PartialNames, LongNamesAreShortenedWithAHashOfTheWholeName) {
  const fs::path folder = "/tmp/x";
  EXPECT_EQ(partial_path(folder / "build.zip"), folder / "build.zip.part");
  EXPECT_EQ(tag_path(folder / "build.zip.part"), folder / "build.zip.part.tag");
  const std::string n246(246, 'a');
  // 246 bytes are the longest name kept whole: with ".part" and ".tag" behind it that makes 255.
  EXPECT_EQ(partial_path(folder / n246).filename().native(), n246 + ".part");
  // The two names differ only in their last byte, far behind the cut at 233. The 12 hash
  // characters are all that keeps their partial files apart.
  const std::string a = std::string(250, 'b') + "1", b = std::string(250, 'b') + "2";
  const auto pa = partial_path(folder / a).filename().native();
  EXPECT_EQ(pa.size(), 233u + 1 + 12 + 5);
  EXPECT_NE(pa, partial_path(folder / b).filename().native());
  // Byte 233 inside a two-byte character: the cut moves down to its start.
  const std::string accented = std::string(232, 'c') + "\xC3\xA9" + std::string(20, 'd');
  // The accented letter takes bytes 232 and 233. The cut at 233 would fall on its second byte, so
  // it moves to 232, and the "~" follows 232 letters.
  EXPECT_EQ(partial_path(folder / accented).filename().native().substr(0, 233), std::string(232, 'c') + "~");
}

}  // namespace
}  // namespace norvane::transfer_file
