// Reading server pages straight into records, beside nlohmann/json parsing the same bytes into its
// tree of values. Bytes per second are the page's size over the time of one read.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "records.h"

namespace {

using namespace norvane;

// Makes 64 hex digits that depend only on the seed, so each run gets the same page. Each step is a
// linear congruential generator that wraps at 64 bits, and the digit comes from bits 59 to 62
// because the low bits of such a generator repeat quickly. Seed 0 becomes 1442695040888963407,
// which shifted right by 59 is 2, so the string starts with '2'.
std::string hex_of(std::uint64_t seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 64; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    s[static_cast<std::size_t>(i)] = digits[(seed >> 59) & 15];
  }
  return s;
}

// The page is built on the first call and kept, so a benchmark that fetches it before its loop
// never times the building.
const std::string& tree_page() {
  static const std::string page = [] {
    protocol::TreeResponse t;
    t.cursor = 123456;
    t.next = "Content/Maps/Level_0099/Props/prop_99999.uasset";
    t.epoch = "e-2026-12";
    t.files.reserve(100000);
    for (std::uint64_t i = 0; i < 100000; ++i) {
      // For i = 99999 this gives Level_99, prop_99999 and the numbers 3700963, 500 and 6.
      t.files.push_back(
          {"Content/Maps/Level_" + std::to_string(i / 1000) + "/Props/prop_" + std::to_string(i) + ".uasset", hex_of(i),
           1000 + i * 37, 1 + i % 500, 1 + i % 17});
    }
    return json::to_json(t);
  }();
  return page;
}

// Writes the JSON by hand, cycling through four event shapes so that each makes up 250 of the
// 1,000 events. For i = 5 the sequence number is 1005 and 5 % 4 = 1 picks the lock event.
const std::string& feed_page() {
  static const std::string page = [] {
    std::string s = R"({"events":[)";
    for (int i = 0; i < 1000; ++i) {
      // The comma goes before every event but the first, which leaves none trailing before the
      // closing bracket.
      if (i) s += ',';
      std::string seq = std::to_string(1000 + i);
      switch (i % 4) {
        case 0:
          s += R"({"seq":)" + seq + R"(,"kind":"revision","revision":)" + std::to_string(i) +
               R"(,"author":"ann","at":"2026-12-15T03:00:00Z"})";
          break;
        case 1:
          s += R"({"seq":)" + seq +
               R"(,"kind":"lock","paths":["Content/Maps/a.umap","Content/Maps/b.umap"],"holder":"bob"})";
          break;
        case 2:
          s +=
              R"({"seq":)" + seq +
              R"(,"kind":"unlock","forced":true,"paths":["Content/Characters/Hero/hero_body.uasset"],"holder":"bob","by":"admin"})";
          break;
        default:
          s += R"({"seq":)" + seq + R"(,"kind":"member","change":"removed","handle":"carol"})";
          break;
      }
    }
    // The last event has sequence number 1999, so the cursor stands one past it.
    s += R"(],"cursor":2000,"epoch":"e-2026-12"})";
    return s;
  }();
  return page;
}

void BM_TreePageRecords(benchmark::State& state) {
  const auto& page = tree_page();
  for (auto _ : state) {
    auto r = protocol::TreeResponse::from_json(page);
    // The count must match the one in tree_page(); it keeps a short read from passing as a fast
    // one.
    if (!r || r->files.size() != 100000) state.SkipWithError("tree page not read");
    // Keeps the compiler from dropping a result nobody uses. The record is also freed at the end
    // of each pass, so that cost is part of the measured time, as it is for the tree of values.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_TreePageNlohmannDom(benchmark::State& state) {
  const auto& page = tree_page();
  for (auto _ : state) {
    // No check follows because parse() throws on malformed text by default.
    auto v = nlohmann::json::parse(page);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_FeedPageRecords(benchmark::State& state) {
  const auto& page = feed_page();
  for (auto _ : state) {
    auto r = protocol::FeedResponse::from_json(page);
    // The error test comes first, as the shape can only be looked at when the read succeeded.
    // 1,000 is the number of events feed_page() writes.
    if (!r || std::get<protocol::FeedEvents>(r->shape).events.size() != 1000) state.SkipWithError("feed page not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_FeedPageNlohmannDom(benchmark::State& state) {
  const auto& page = feed_page();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(page);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

BENCHMARK(BM_TreePageRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreePageNlohmannDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedPageRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedPageNlohmannDom)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
