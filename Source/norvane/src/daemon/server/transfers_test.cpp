/*
 * Drives the transfer table through its public calls and checks the outcome in the reports sent,
 * the listed entries and the cancel tokens handed out. The fixture's registry pushes its events
 * straight into a vector, so a test can count reports right after the call that causes them.
 * Transfers are started singly, through per-file progress objects, as a batch or under a guard,
 * and end by an explicit finish or by destruction. Reports pile up through a test, so each
 * expected size includes those sent earlier in it.
 */
#include "daemon/server/transfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "async_testutil.h"

namespace norvane::daemon::server {
namespace {

using messages::event::Transfer;

// The vector is declared before the registry because the callback writes into it: members are
// destroyed in reverse order, so it outlives the fixture's hold on the registry.
class Transfers : public ::testing::Test {
 protected:
  std::vector<Transfer> reports_;
  // std::get throws on another kind of event, so a test also fails if something other than a
  // transfer report is sent.
  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>(
      [this](messages::Event e) { reports_.push_back(std::get<Transfer>(e)); }, first_transfer_id(1700000000123));
};

TEST_F(Transfers, IdsCountUpFromTheClock) {
  EXPECT_EQ(first_transfer_id(-5), 1u);
  auto a = registry_->begin("download", "a", 1, {});
  auto b = registry_->begin("upload", "b", 1, {});
  // 1700000000123 ms times 1000; a registry started one millisecond later would begin 1000 ids
  // higher.
  EXPECT_EQ(a.id, 1700000000123000u);
  EXPECT_EQ(b.id, a.id + 1);
}

TEST_F(Transfers, ReportsBelowTheTotalThenTheLastOne) {
  auto empty = registry_->begin("download", "empty", 0, {});
  // 0 of 0 is not below the total, so nothing goes out before the finish.
  registry_->progress(empty.id, 0);
  EXPECT_TRUE(reports_.empty());
  registry_->finish_ok(empty.id);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].done);

  auto t = registry_->begin("download", "big", 10, {});
  registry_->progress(t.id, 4);
  // 10 of 10 sends nothing but is kept: the finish takes no byte count, yet its report shows 10.
  registry_->progress(t.id, 10);
  registry_->finish_ok(t.id);
  registry_->finish_ok(t.id);  // an ended transfer sends nothing more
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_FALSE(reports_[1].done);
  EXPECT_EQ(reports_[1].bytes, 4u);
  EXPECT_TRUE(reports_[2].done);
  EXPECT_EQ(reports_[2].bytes, 10u);
  EXPECT_FALSE(reports_[2].error);
}

TEST_F(Transfers, CancelByDecimalText) {
  transfer::CancelToken parent;
  auto t = registry_->begin("download", "a", 5, parent);
  // Refused: a minus sign, no digits, a sign alone, a space inside, and a number above the 64-bit
  // maximum of 18446744073709551615. The first holds the live id, so skipping its sign would
  // cancel the transfer.
  for (const std::string& bad :
       std::vector<std::string>{"-" + std::to_string(t.id), "", "+", "12 3", "99999999999999999999"})
    EXPECT_FALSE(registry_->cancel(bad)) << bad;
  EXPECT_FALSE(t.token.is_set());
  EXPECT_TRUE(registry_->cancel("+" + std::to_string(t.id)));
  EXPECT_TRUE(t.token.is_set());
  // Cancelling goes down from parent to transfer, not up: one stopped file must not stop its
  // siblings.
  EXPECT_FALSE(parent.is_set());
  // Still listed until its owner ends it.
  const auto list = json::to_json(registry_->list());
  EXPECT_EQ(list, R"({"active":[{"backup":false,"build":null,"bytes":0,"id":")" + std::to_string(t.id) +
                      R"(","kind":"download","path":"a","to":null,"total":5,"upload":null}]})");
  // Cancelling the owner's token stops it as well.
  auto u = registry_->begin("upload", "b", 5, parent);
  parent.cancel();
  EXPECT_TRUE(u.token.is_set());
}

TEST_F(Transfers, BuildsAndUploads) {
  auto up = registry_->begin_build("upload", "game.zip", 9, "upload", std::nullopt, std::nullopt);
  auto other = registry_->begin_build("upload", "other.zip", 9, "upload", std::string("u-2"), std::nullopt);
  auto down = registry_->begin_build("download", "b.zip", 9, "b-1", std::nullopt, std::string("/tmp/b.zip"));
  auto backup = registry_->begin_backup("download", "backup", 3);

  // The id is held by the other upload, so this one stays without an id, which the cancel_upload
  // checks below rely on.
  EXPECT_FALSE(registry_->set_upload(up.id, "u-2"));
  // Setting the id a transfer already holds succeeds; only a different holder makes it false.
  EXPECT_TRUE(registry_->set_upload(other.id, "u-2"));
  EXPECT_TRUE(registry_->is_busy(std::string("b-1"), std::nullopt));
  // Two entries have "upload" as their build, but that marks a build upload and is no build id, so
  // it makes nothing busy.
  EXPECT_FALSE(registry_->is_busy(std::string("upload"), std::nullopt));
  EXPECT_TRUE(registry_->is_busy(std::nullopt, std::string("u-2")));

  // Only the holder of the id stops: a build upload that hasn't learnt its id may be another upload.
  registry_->cancel_upload("u-9");
  EXPECT_FALSE(up.token.is_set());
  EXPECT_FALSE(other.token.is_set());
  registry_->cancel_upload("u-2");
  EXPECT_FALSE(up.token.is_set());
  EXPECT_TRUE(other.token.is_set());
  EXPECT_FALSE(down.token.is_set());
  registry_->cancel_all();
  EXPECT_TRUE(up.token.is_set());
  EXPECT_TRUE(down.token.is_set());

  // The cancelling above sent no reports; the first one comes from this finish, with the text
  // given here.
  registry_->finish(backup.id, std::string("disk full"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].backup);
  EXPECT_EQ(reports_[0].error, "disk full");
}

// Files of a pull or push that fail, are cancelled or are left part-way end with an error, so they
// never show as success or stay listed.
TEST_F(Transfers, EveryFileOfAPipelineEnds) {
  transfer::CancelToken pull;
  const auto file = [&](const char* path) {
    auto started = registry_->begin("download", path, 3, pull);
    return std::make_unique<transfer::FileProgress>(registry_, started.token, started.id, 3);
  };
  {
    auto ok = file("ok");
    auto failed = file("failed");
    // On leaving the block only this one still has a report to send, as the other two have been
    // finished explicitly.
    auto dropped = file("dropped");
    EXPECT_EQ(registry_->size(), 3u);
    ok->report(3);
    ok->finish(std::nullopt);
    failed->finish("the server refused it");
  }
  {
    auto cancelled = file("cancelled");
    // Set before the progress object is destroyed, which makes its error "cancelled" and not
    // "interrupted".
    pull.cancel();
  }
  EXPECT_EQ(registry_->size(), 0u);
  // One report per file: the 3 of 3 above is the total, so it is left to the finish.
  ASSERT_EQ(reports_.size(), 4u);
  EXPECT_EQ(reports_[0].path, "ok");
  EXPECT_FALSE(reports_[0].error);
  EXPECT_EQ(reports_[1].error, "the server refused it");
  EXPECT_EQ(reports_[2].path, "dropped");
  EXPECT_EQ(reports_[2].error, std::string(transfer::kTransferInterrupted));
  EXPECT_EQ(reports_[3].error, std::string(transfer::kTransferCancelled));
  for (const auto& r : reports_) EXPECT_TRUE(r.done);
}

// The files of a pull begun together: an id each in order, listed beside other transfers in id order,
// cancelled one by one, reported throttled, and gone from the table once each has ended.
TEST_F(Transfers, FilesBegunTogether) {
  // Time moves only when the test advances it, so the throttle is checked at its exact limit.
  async::testing::ManualClockScope manual;
  transfer::CancelToken pull;
  auto build = registry_->begin_build("download", "b.zip", 9, "b-1", std::nullopt, std::string("/tmp/b.zip"));
  // Must outlive the batch, whose callback refers to it and is asked again while files run.
  const std::vector<std::pair<std::string, std::uint64_t>> files{{"a.txt", 3}, {"dir/b.bin", 5}, {"c", 0}};
  auto batch = registry_->begin_files(
      "download", files.size(),
      [&](std::size_t i) {
        return transfer::FileRef{files[i].first, files[i].second};
      },
      pull);
  auto after = registry_->begin("upload", "later", 1, {});
  // The three files took build.id + 1 to + 3, one id each, though they began in one call.
  EXPECT_EQ(after.id, build.id + 4);
  EXPECT_EQ(registry_->size(), 5u);
  const auto file = [&](std::uint64_t id, const char* path, std::uint64_t bytes, std::uint64_t total) {
    return R"({"backup":false,"build":null,"bytes":)" + std::to_string(bytes) + R"(,"id":")" + std::to_string(id) +
           R"(","kind":"download","path":")" + path + R"(","to":null,"total":)" + std::to_string(total) +
           R"(,"upload":null})";
  };
  batch->report(1, 2);
  batch->report(1, 4);  // within 250 ms of the last: dropped
  // The dropped report does not reach the list either: dir/b.bin shows 2 bytes, not 4.
  EXPECT_EQ(json::to_json(registry_->list()),
            R"({"active":[{"backup":false,"build":"b-1","bytes":0,"id":")" + std::to_string(build.id) +
                R"(","kind":"download","path":"b.zip","to":"/tmp/b.zip","total":9,"upload":null},)" +
                file(build.id + 1, "a.txt", 0, 3) + "," + file(build.id + 2, "dir/b.bin", 2, 5) + "," +
                file(build.id + 3, "c", 0, 0) + R"(,{"backup":false,"build":null,"bytes":0,"id":")" +
                std::to_string(after.id) + R"(","kind":"upload","path":"later","to":null,"total":1,"upload":null}]})");
  // A gap of exactly 250 ms is enough for the next report to go.
  manual.clock.advance(std::chrono::milliseconds(250));
  batch->report(1, 4);
  batch->report(1, 5);  // the end always goes, and is left to the last report
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].bytes, 4u);
  EXPECT_EQ(reports_[1].path, "dir/b.bin");
  EXPECT_EQ(reports_[1].id, build.id + 2);

  // One file cancelled by its id: its token alone is set, and it stays listed until it ends.
  const transfer::CancelToken a = batch->token(0), b = batch->token(1);
  // The registry takes the id and the batch an index from 0, so build.id + 1 is file 0.
  EXPECT_TRUE(registry_->cancel(std::to_string(build.id + 1)));
  EXPECT_TRUE(a.is_set());
  EXPECT_TRUE(batch->cancelled(0));
  EXPECT_FALSE(b.is_set());
  EXPECT_FALSE(batch->cancelled(1));
  EXPECT_FALSE(pull.is_set());
  EXPECT_EQ(registry_->size(), 5u);
  // The ids handed out so far end at build.id + 4.
  EXPECT_FALSE(registry_->cancel(std::to_string(build.id + 5)));

  batch->finish(1, std::nullopt);
  batch->finish(1, std::string("twice"));  // an ended file sends nothing more
  EXPECT_FALSE(registry_->cancel(std::to_string(build.id + 2)));
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_TRUE(reports_[2].done);
  EXPECT_EQ(reports_[2].bytes, 5u);
  EXPECT_FALSE(reports_[2].error);
  // What is left unended goes as cancelled or stopped part-way.
  batch.reset();
  EXPECT_EQ(registry_->size(), 2u);
  // Two progress reports, the finish of file 1, then one each for files 0 and 2, in index order.
  ASSERT_EQ(reports_.size(), 5u);
  EXPECT_EQ(reports_[3].path, "a.txt");
  EXPECT_EQ(reports_[3].error, std::string(transfer::kTransferCancelled));
  EXPECT_EQ(reports_[4].path, "c");
  EXPECT_EQ(reports_[4].error, std::string(transfer::kTransferInterrupted));
  for (std::size_t i = 2; i < reports_.size(); ++i) EXPECT_TRUE(reports_[i].done);

  // Stopping everything, or the caller's token, stops a batch's files.
  auto second = registry_->begin_files(
      "upload", 1,
      [&](std::size_t) {
        return transfer::FileRef{"x", 1};
      },
      pull);
  // Has a fresh token as parent, so only cancel_all can be what stops it.
  auto third = registry_->begin_files(
      "upload", 1,
      [&](std::size_t) {
        return transfer::FileRef{"y", 1};
      },
      transfer::CancelToken());
  registry_->cancel_all();
  EXPECT_TRUE(second->cancelled(0));
  EXPECT_TRUE(third->token(0).is_set());
  // Still unset, so the next batch can begin under it uncancelled.
  EXPECT_FALSE(pull.is_set());
  auto fourth = registry_->begin_files(
      "upload", 1,
      [&](std::size_t) {
        return transfer::FileRef{"z", 1};
      },
      pull);
  pull.cancel();
  EXPECT_TRUE(fourth->token(0).is_set());
}

TEST_F(Transfers, GuardEndsOnEveryPath) {
  auto build = registry_->begin_build("download", "b.zip", 9, "b-1", std::nullopt, std::nullopt);
  { TransferGuard guard(registry_, build.id); }
  EXPECT_FALSE(registry_->is_busy(std::string("b-1"), std::nullopt));
  ASSERT_EQ(reports_.size(), 1u);
  // No error was set, so the guard gave its fallback: an abandoned transfer must not show as a
  // success.
  EXPECT_TRUE(reports_[0].error);

  auto up = registry_->begin_backup("upload", "backup", 1);
  {
    TransferGuard guard(registry_, up.id);
    guard.finish(std::nullopt);
  }
  // One more report, from the explicit finish; the guard's destructor adds none after it.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_FALSE(reports_[1].error);
}

}  // namespace
}  // namespace norvane::daemon::server
