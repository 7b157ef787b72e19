// The push against the test server over real sockets, by packs and by signed URLs, read back by the
// fetch of one content.
#include "transfer/push.h"

#include "transfer/download.h"
#include "transfer/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace norvane::transfer {
namespace {

namespace content = protocol::content;
using ::testing::HasSubstr;
using testing::random_bytes;
using testing::Served;

void write_bytes(const std::filesystem::path& p, const content::Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::ssize(b));
}

std::string id_of(const content::Bytes& b) {
  auto reader = content::ChunkReader::over_memory(b);
  std::vector<ChunkRef> refs;
  for (auto next = reader.next(); next && *next; next = reader.next())
    refs.push_back({(*next)->hash, (*next)->bytes.size()});
  return content::content_id(refs);
}

class PushTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(served.start());
    served.set_direct(GetParam());
  }
  PushEntry entry(const std::string& name, const content::Bytes& bytes) {
    auto path = work.path() / name;
    write_bytes(path, bytes);
    return {path, id_of(bytes), [this, name](std::uint64_t v) { last[name] = v; }, {}, bytes.size()};
  }
  std::vector<PushOutcome> run(std::vector<PushEntry> entries) {
    return async::block_on(push(std::move(entries), std::chrono::seconds(60), *served.session));
  }
  content::Bytes fetched(const std::string& id) {
    auto r = async::block_on(fetch_content(*served.session, id, 1 << 30));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : content::Bytes{};
  }
  Served served;
  store::testing::TempFolder work;
  std::map<std::string, std::uint64_t> last;
};

TEST_P(PushTest, SendsWhatIsMissingAndReadsBackTheSameBytes) {
  auto big = random_bytes(5 * 1024 * 1024 + 777, 11);
  content::Bytes twice = random_bytes(200000, 12);
  twice.insert(twice.end(), big.begin(), big.begin() + 3 * 1024 * 1024);  // shares chunks with `big`
  auto empty = content::Bytes{};
  auto out = run({entry("big.bin", big), entry("twice.bin", twice), entry("empty.bin", empty)});
  ASSERT_EQ(out.size(), 3u);
  for (const auto& o : out) ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(out[0]->none_sent);
  EXPECT_EQ(fetched(id_of(big)), big);
  EXPECT_EQ(fetched(id_of(twice)), twice);
  EXPECT_EQ(last["big.bin"], big.size());
  EXPECT_EQ(last["twice.bin"], twice.size());

  // Everything is stored now: a second push sends nothing.
  auto again = run({entry("big2.bin", big)});
  ASSERT_TRUE(again[0]);
  EXPECT_TRUE(again[0]->none_sent);
  EXPECT_EQ(last["big2.bin"], big.size());
}

TEST_P(PushTest, ChunksTheServerKeepsMissingAreSentAgainBeforeRegistering) {
  auto bytes = random_bytes(3 * 1024 * 1024, 21);
  auto e = entry("f.bin", bytes);
  const auto first_chunk = content::ChunkReader::over_memory(bytes).next().value()->hash;
  // The first registration says a chunk is missing (plus one the push never had).
  auto f = served.server->add_fault({{"method", "POST"},
                                     {"path", "/api/projects/{project}/contents"},
                                     {"status", 400},
                                     {"code", "missing-chunks"},
                                     {"extra", {{"hashes", {first_chunk, std::string(64, 'a')}}}}});
  ASSERT_TRUE(f) << f.error();
  auto out = run({std::move(e)});
  ASSERT_TRUE(out[0]) << out[0].error().text();
  EXPECT_EQ(served.count("POST", "/api/projects/" + served.project + "/contents"), 2u);
  EXPECT_EQ(fetched(id_of(bytes)), bytes);
}

TEST_P(PushTest, AFileThatDoesNotMatchItsContentIsReportedNotSent) {
  auto bytes = random_bytes(100000, 31);
  auto e = entry("f.bin", bytes);
  e.id = id_of(random_bytes(100000, 32));
  auto ok = entry("ok.bin", random_bytes(1000, 33));
  auto out = run({std::move(e), std::move(ok)});
  ASSERT_FALSE(out[0]);
  EXPECT_TRUE(out[0].error().is<TransferError::Changed>());
  EXPECT_THAT(out[0].error().text(), HasSubstr("f.bin changed while it was being sent"));
  EXPECT_TRUE(out[1]);
}

TEST_P(PushTest, AFileEditedBetweenCuttingAndSendingIsReportedChanged) {
  auto bytes = random_bytes(2 * 1024 * 1024, 41);
  auto e = entry("f.bin", bytes);
  auto path = e.path;
  auto f = served.server->add_fault(
      {{"method", "POST"}, {"path", "/api/projects/{project}/chunks/missing"}, {"hold", true}});
  ASSERT_TRUE(f) << f.error();
  auto running = std::async(std::launch::async, [&] { return run({std::move(e)}); });
  while (served.count("POST", "/api/projects/" + served.project + "/chunks/missing") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto edited = bytes;
  edited[10] ^= 1;
  write_bytes(path, edited);
  served.server->control("POST", "/_control/faults/" + std::to_string((*f)["id"].get<std::uint64_t>()) + "/release");
  auto out = running.get();
  ASSERT_FALSE(out[0]);
  EXPECT_TRUE(out[0].error().is<TransferError::Changed>()) << out[0].error().text();
  EXPECT_EQ(served.count("POST", "/api/projects/" + served.project + "/contents"), 0u);
}

// More new bytes than one batch: files are cut while earlier batches are sent. Of two files with the
// same bytes, the one cut first sends them and the other nothing (which one depends on the cutting
// lanes' timing); one that does not hold its content is reported alone.
TEST_P(PushTest, ManyFilesAreSentInBatchesWhileTheCuttingGoesOn) {
  std::vector<content::Bytes> contents;
  std::vector<PushEntry> entries;
  for (int i = 0; i < 14; ++i) {
    contents.push_back(random_bytes(3 * 1024 * 1024 + 1000 * i, 70 + i));
    entries.push_back(entry("f" + std::to_string(i) + ".bin", contents.back()));
  }
  entries[5].id = id_of(random_bytes(1000, 99));
  contents.push_back(contents[2]);
  entries.push_back(entry("copy.bin", contents.back()));
  auto out = run(std::move(entries));
  ASSERT_EQ(out.size(), contents.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 5) {
      ASSERT_FALSE(out[i]);
      EXPECT_TRUE(out[i].error().is<TransferError::Changed>()) << out[i].error().text();
      continue;
    }
    ASSERT_TRUE(out[i]) << i << ": " << out[i].error().text();
    EXPECT_EQ(fetched(id_of(contents[i])), contents[i]) << i;
  }
  EXPECT_NE(out.back()->none_sent, out[2]->none_sent);
  EXPECT_EQ(last["copy.bin"], contents.back().size());
  const auto checks = served.count("POST", "/api/projects/" + served.project + "/chunks/missing");
  EXPECT_GE(checks, 2u);  // a check per batch, then the last one over everything
}

// A file cut while a chunk it shares is already on its way (here: a pipe whose bytes come late) needs
// that chunk too: cancelling the file that first had it must not take the other one down with it.
TEST_P(PushTest, CancellingOneFileLeavesAFileThatSharesItsChunksInFlight) {
  auto bytes = random_bytes(10 * 1024 * 1024, 81);  // a first batch goes out while the cutting goes on
  auto first = entry("first.bin", bytes);
  const CancelToken first_token = first.token;
  const auto pipe = work.path() / "late.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  PushEntry late{pipe, id_of(bytes), {}, {}, bytes.size()};
  const auto p = "/api/projects/" + served.project;
  const nlohmann::json held = GetParam() ? nlohmann::json{{"method", "PUT"}, {"listener", "storage"}, {"hold", true}}
                                         : nlohmann::json{{"method", "POST"}, {"path", p + "/chunks"}, {"hold", true}};
  auto f = served.server->add_fault(held);
  ASSERT_TRUE(f) << f.error();
  const auto release = [&] {
    served.server->control("POST", "/_control/faults/" + std::to_string((*f)["id"].get<std::uint64_t>()) + "/release");
  };
  const auto sending = [&] {
    auto list = served.server->requests();
    std::size_t n = 0;
    if (list)
      for (const auto& r : *list)
        if (GetParam() ? r.value("method", "") == "PUT" && r.value("target", "").starts_with("/store/upload/")
                       : r.value("method", "") == "POST" && r.value("target", "") == p + "/chunks")
          ++n;
    return n;
  };
  auto running = std::async(std::launch::async, [&] { return run({std::move(first), std::move(late)}); });
  while (sending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pipe's bytes now: once every file is cut, the rest of the first file's chunks are asked about.
  auto feeder = std::async(std::launch::async, [&] { write_bytes(pipe, bytes); });
  while (served.count("POST", p + "/chunks/missing") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  first_token.cancel();
  auto out = running.get();
  feeder.get();
  release();
  ASSERT_EQ(out.size(), 2u);
  ASSERT_FALSE(out[0]);
  EXPECT_TRUE(out[0].error().is<TransferError::Cancelled>());
  ASSERT_TRUE(out[1]) << out[1].error().text();
  EXPECT_EQ(fetched(id_of(bytes)), bytes);
}

INSTANTIATE_TEST_SUITE_P(Roads, PushTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignedUrls" : "Packs"; });

// The signed-URL road's own answers: the server's headers go with each PUT and nothing of the sign-in;
// an expired target is asked for again; a confirmation that names a chunk missing has it sent again.
TEST(SignedPush, SendsTheGivenHeadersRenewsExpiredTargetsAndResendsUnconfirmed) {
  Served served;
  ASSERT_TRUE(served.start());
  served.set_direct(true);
  store::testing::TempFolder work;
  auto bytes = random_bytes(3 * 1024 * 1024, 51);
  auto path = work.path() / "f.bin";
  write_bytes(path, bytes);
  const auto first_chunk = content::ChunkReader::over_memory(bytes).next().value()->hash;
  served.file_faults({{"storageStatus", 403}, {"storageStatusCount", 1}});
  auto f = served.server->add_fault({{"method", "POST"},
                                     {"path", "/api/projects/{project}/chunks/stored"},
                                     {"status", 200},
                                     {"body", {{"stored", 0}, {"already", 0}, {"missing", {first_chunk}}}}});
  ASSERT_TRUE(f) << f.error();
  auto out =
      async::block_on(push({{path, id_of(bytes), {}, {}, bytes.size()}}, std::chrono::seconds(60), *served.session));
  ASSERT_TRUE(out[0]) << out[0].error().text();
  const auto p = "/api/projects/" + served.project;
  EXPECT_GE(served.count("POST", p + "/chunks/uploads"), 2u);  // new targets for the expired one
  EXPECT_GE(served.count("POST", p + "/chunks/missing"), 2u);
  auto list = served.server->requests();
  ASSERT_TRUE(list);
  std::size_t puts = 0;
  for (const auto& r : *list) {
    if (r.value("method", "") != "PUT" || !r.value("target", "").starts_with("/store/upload/")) continue;
    ++puts;
    EXPECT_FALSE(testserver::harness::has_recorded_header(r, "Authorization")) << r.dump();
    EXPECT_FALSE(testserver::harness::has_recorded_header(r, "X-Norvane-Client")) << r.dump();
    EXPECT_FALSE(r.value("violation", false)) << r.dump();
  }
  EXPECT_GE(puts, 2u);
  auto back = async::block_on(fetch_content(*served.session, id_of(bytes), 1 << 30));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

// A storage upload answered with a server error is sent again, with the same bytes (the retry shares
// the body the first attempt sent).
TEST(SignedPush, AStorageUploadRetriedAfterAServerErrorSendsTheSameBytes) {
  Served served;
  ASSERT_TRUE(served.start());
  served.set_direct(true);
  store::testing::TempFolder work;
  auto bytes = random_bytes(400 * 1024, 61);  // one chunk
  auto path = work.path() / "f.bin";
  write_bytes(path, bytes);
  served.file_faults({{"storageStatus", 503}, {"storageStatusCount", 2}});
  auto out =
      async::block_on(push({{path, id_of(bytes), {}, {}, bytes.size()}}, std::chrono::seconds(60), *served.session));
  ASSERT_TRUE(out[0]) << out[0].error().text();
  EXPECT_EQ(out[0]->sent, 1u);
  auto list = served.server->requests();
  ASSERT_TRUE(list);
  std::vector<int> statuses;
  for (const auto& r : *list)
    if (r.value("method", "") == "PUT") statuses.push_back(r.value("status", 0));
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  auto back = async::block_on(fetch_content(*served.session, id_of(bytes), 1 << 30));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

}  // namespace
}  // namespace norvane::transfer
