#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norvane::platform {
namespace {

// The process's mapped size, in bytes.
std::size_t mapped_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(Memory, MappedPagesAreAlignedZeroedAndWritableToTheirLastByte) {
  // Below and above the size that is placed for huge pages.
  for (const std::size_t size :
       {std::size_t{3 * 4096 + 1}, std::size_t{(8u << 20) + 4096}, std::size_t{(3u << 20) + 1}}) {
    SCOPED_TRACE(size);
    std::uint8_t* p = map_pages(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    p[0] = 3;
    p[size - 1] = 7;
    EXPECT_EQ(p[size - 1], 7);
    unmap_pages(p, size);
  }
  unmap_pages(nullptr, 4096);  // nothing to give back
}

TEST(Memory, UnmappedPagesLeaveNothingMappedWhateverTheirSize) {
  const std::size_t before = mapped_size();
  for (int i = 0; i < 100; ++i) {
    const std::size_t size = (3u << 20) + 1 + static_cast<std::size_t>(i) * 4099;  // rarely whole pages
    std::uint8_t* p = map_pages(size);
    ASSERT_NE(p, nullptr);
    unmap_pages(p, size);
  }
  EXPECT_LT(mapped_size(), before + (4u << 20));
}

// Passing memory goes to the keeper installed, and is freed at once without one.
TEST(Memory, PassingMemoryGoesToTheKeeperOrIsFreedAtOnce) {
  std::vector<std::shared_ptr<void>> kept;
  on_free_later([&](std::shared_ptr<void> memory) { kept.push_back(std::move(memory)); });
  auto first = std::make_shared<int>(1);
  const std::weak_ptr<int> first_watched = first;
  free_later(std::move(first));
  EXPECT_FALSE(first_watched.expired());
  EXPECT_EQ(kept.size(), 1u);
  on_free_later({});
  auto second = std::make_shared<int>(2);
  const std::weak_ptr<int> second_watched = second;
  free_later(std::move(second));
  EXPECT_TRUE(second_watched.expired());
  kept.clear();
  EXPECT_TRUE(first_watched.expired());
}

// Whether the mapping that holds `at` is advised to take huge pages ("hg" among its flags in smaps).
bool advised_huge(std::uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

// Run in a process of its own by the test below, skipped otherwise: makes its pools as a one-shot command
// does, then writes, for the first pool's top and for what three threads allocate after, whether it
// is advised to take huge pages, and for the threads' whether it lies past their pool's first 2 MiB
// (those written when the pool was made).
TEST(HugePoolPagesProbe, Reports) {
  const char* out = std::getenv("NORVANE_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "run by HugePoolPages";
  constexpr int kPools = 4;
  limit_allocator_arenas(kPools);
  open_allocator_pools_whole();
  take_allocator_pools_in_huge_pages(kPools);
  std::vector<std::uintptr_t> taken(kPools - 1);
  std::latch together(kPools - 1);
  std::vector<std::thread> threads;
  for (auto& at : taken)
    threads.emplace_back([&] {
      at = reinterpret_cast<std::uintptr_t>(::malloc(4096));
      together.arrive_and_wait();  // each takes a pool of its own
    });
  for (auto& thread : threads) thread.join();
  std::ofstream report(out);
  // Well inside what the first pool grew by, which ends in a part of a huge page.
  report << (advised_huge(reinterpret_cast<std::uintptr_t>(::sbrk(0)) - (8u << 20)) ? "hg" : "-") << "\n";
  for (const std::uintptr_t at : taken)
    report << (advised_huge(at) ? "hg" : "-") << " " << ((at & ((64u << 20) - 1)) >= (2u << 20) ? "past" : "first")
           << "\n";
}

// Runs the probe above in a fresh process with `given` as the C library's settings (none: null); its
// report's lines.
std::vector<std::string> run_probe(const char* given) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto out = std::filesystem::temp_directory_path() / ("norvane-probe-" + std::to_string(::getpid()));
  std::vector<std::string> env{"NORVANE_PROBE_OUT=" + out.string()};
  if (given) env.push_back(std::string("GLIBC_TUNABLES=") + given);
  std::vector<std::string> args{self, "--gtest_filter=HugePoolPagesProbe.Reports"};
  std::vector<char*> envp, argv;
  for (auto& v : env) envp.push_back(v.data());
  for (auto& a : args) argv.push_back(a.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {"probe failed: " + std::to_string(status)};
  std::ifstream file(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  std::filesystem::remove(out);
  return lines;
}

TEST(HugePoolPages, ACommandsPoolsTakeHugePagesUnlessTheLibraryWasGivenSettingsOfAnothers) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no huge pages here";
  struct Case {
    const char* name;
    const char* given;  // the settings it is started with; null: none
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {"no settings", nullptr, {"hg", "hg past", "hg past", "hg past"}},
      {"settings of another's", "glibc.malloc.check=0", {"-", "- first", "- first", "- first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_probe(c.given), c.report);
  }
}

}  // namespace
}  // namespace norvane::platform
