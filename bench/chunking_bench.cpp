// chunk_file against plain SHA-256 over the same 1 GiB file, in one run. chunk_file must reach
// at least 0.9 of the plain hash's throughput while holding about one 8 MiB buffer.

#include "content.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace content = norvane::protocol::content;

constexpr std::size_t kFileSize = std::size_t{1} << 30;

// RatioReporter fills the two rates and chunk_file the memory growth; main reads them after the
// runs. A rate stays 0 if its benchmark gave no valid run.
double g_sha_best = 0;  // bytes per second
double g_chunk_best = 0;
long g_rss_growth_kib = 0;

// On Linux ru_maxrss is in KiB and is the peak over the life of the process, so it never falls.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

fs::path make_file(const fs::path& dir) {
  const fs::path path = dir / "data.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  // One block is 1 MiB, held as 131072 words of 8 bytes, and 1024 blocks make the file.
  std::vector<std::uint64_t> block((1 << 20) / 8);
  // The state must not start at zero, because xorshift would then give zeros for ever. It carries
  // on from block to block, so the blocks differ.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t written = 0; written < kFileSize; written += block.size() * 8) {
    for (auto& v : block) {  // xorshift64*: incompressible, reproducible
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      v = x * 0x2545f4914f6cdd1du;
    }
    std::fwrite(block.data(), 8, block.size(), f);
  }
  std::fclose(f);
  return path;
}

void plain_sha256(benchmark::State& state, const fs::path& path) {
  // Allocated once outside the timed loop, so the measurement covers reading and hashing only.
  std::vector<unsigned char> buffer(content::kLargestRead);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), std::size_t(n));
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFileSize));
}

void chunk_file(benchmark::State& state, const fs::path& path) {
  const long rss_before = max_rss_kib();
  for (auto _ : state) {
    auto spans = content::chunk_file(path);
    if (!spans) state.SkipWithError("chunk_file failed");
    benchmark::DoNotOptimize(spans);
  }
  // Both readings are peaks, so only memory beyond the highest point reached earlier counts as
  // growth. The maximum keeps a run's growth when later ones add nothing.
  g_rss_growth_kib = std::max(g_rss_growth_kib, max_rss_kib() - rss_before);
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFileSize));
}

// Keeps each benchmark's best throughput for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and median; these are
      // not runs of their own and must not enter the best rate.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Bytes per second over the whole run: one pass over the file in 0.5 s gives about 2.1e9.
      const double rate = double(run.iterations) * double(kFileSize) / run.real_accumulated_time;
      // Any name that does not start with plain_sha256 counts as chunk_file, so a third benchmark
      // would need its own case here.
      double& best = run.benchmark_name().starts_with("plain_sha256") ? g_sha_best : g_chunk_best;
      best = std::max(best, rate);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a string it can change.
  std::string dir_pattern = (fs::temp_directory_path() / "norvane-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(dir_pattern.data());
  const fs::path path = make_file(dir);

  benchmark::Initialize(&argc, argv);
  // Two rounds of two repetitions give each side four runs, of which the best one counts.
  for (int round = 0; round < 2; ++round) {  // interleaved, so both see the same machine
    benchmark::RegisterBenchmark("plain_sha256/1GiB", plain_sha256, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(2);
    benchmark::RegisterBenchmark("chunk_file/1GiB", chunk_file, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(2);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(dir);

  // If a filter on the command line leaves out the plain hash, the ratio is 0 instead of a
  // division by zero, and the program exits with 1.
  const double ratio = g_sha_best > 0 ? g_chunk_best / g_sha_best : 0;
  std::printf(
      "plain SHA-256: %.0f MB/s\nchunk_file:    %.0f MB/s\nratio:         %.2f (target >= 0.90)\n"
      "peak memory growth during chunk_file: %ld KiB\n",
      g_sha_best / 1e6, g_chunk_best / 1e6, ratio, g_rss_growth_kib);
  return ratio >= 0.9 ? 0 : 1;
}
