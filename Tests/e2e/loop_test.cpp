// Rounds of ordinary commands through one background service: pull, check out a hundred files, status,
// revert. Every command must succeed and the service must stay the same process throughout.
// NORVANE_LOOP_ROUNDS sets the number of rounds (3 unless given). Built with the address sanitizer,
// the service and the commands write any report into the test's folder, and a report fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

std::size_t rounds_from_env() {
  const char* text = std::getenv("NORVANE_LOOP_ROUNDS");
  return text ? std::strtoull(text, nullptr, 10) : 3;
}

// The sanitizer's reports written under `folder` ("asan.PID" files).
std::string sanitizer_reports(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("asan")) out += contents(entry.path()) + "\n";
  return out;
}

TEST(CommandLoop, PullCheckoutStatusRevertRoundsThroughOneService) {
  const std::size_t rounds = rounds_from_env();
  constexpr int kFiles = 100;

  auto started = testserver::harness::TestServer::start();
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(*started);
  const fs::path root = testserver::harness::make_temp_dir("norvane-loop-");
  const fs::path reports = root / "reports";
  fs::create_directories(reports);
  // Ignored by a build without the sanitizer.
  const Vars vars{{"NORVANE_PASSWORD", "ann-password-1"},
                  {"ASAN_OPTIONS", "detect_leaks=0:log_path=" + (reports / "asan").string()}};
  {
    User ann(root / "ann");
    ASSERT_EQ(ann.run({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann.home(), vars).code,
              0);
    const fs::path ws = root / "ann" / "Moon";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"addproject", "Moon"}, {"assignmember", "@ann", "Moon"}, {"link", "Moon", ws}}) {
      Result r = ann.run(args, ann.home(), vars);
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = ws / "Content" / ("set" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "file " << i << "\n";
    }
    Result added = ann.run({"add", "Content"}, ws, vars);
    ASSERT_EQ(added.code, 0) << added.err;
    Result submitted = ann.run({"submit", "-m", "The files", "Content"}, ws, vars);
    ASSERT_EQ(submitted.code, 0) << submitted.err;
    const int service = service_pid(ann.config());
    ASSERT_NE(service, 0) << "no background service runs";

    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::vector<std::string> args :
           {std::vector<std::string>{"pull"}, {"checkout", "Content"}, {"status"}, {"revert", "Content"}}) {
        Result r = ann.run(args, ws, vars);
        ASSERT_EQ(r.code, 0) << "round " << round << ", " << args[0] << ": " << r.err << r.out
                             << sanitizer_reports(reports);
      }
    }
    EXPECT_EQ(service_pid(ann.config()), service) << "the service was restarted";
  }
  EXPECT_EQ(sanitizer_reports(reports), "");
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace norvane::e2e
