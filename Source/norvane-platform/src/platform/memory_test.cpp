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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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

// The NUL-separated strings of a file of /proc/self.
std::vector<std::string> proc_strings(const char* name) {
  std::ifstream file(std::string("/proc/self/") + name, std::ios::binary);
  std::vector<std::string> out;
  for (std::string item; std::getline(file, item, '\0');) out.push_back(item);
  return out;
}

// Run in a process of its own by the test below, skipped otherwise: starts again as a command does, then
// writes the settings its program was started with, those it now sees and its process's name.
TEST(HugePoolPagesProbe, Reports) {
  const char* out = std::getenv("NORVANE_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "run by HugePoolPages";
  restart_with_huge_pool_pages(proc_strings("cmdline"), std::getenv("NORVANE_PROBE_NOT_WORTH") == nullptr);
  std::string started = "-";
  for (const auto& variable : proc_strings("environ"))
    if (variable.starts_with("GLIBC_TUNABLES=")) started = variable.substr(15);
  const char* seen = std::getenv("GLIBC_TUNABLES");
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::ofstream(out) << started << "\n" << (seen ? seen : "-") << "\n" << name << "\n";
}

TEST(HugePoolPages, ACommandStartsAgainWithTheSettingAndKeepsItFromWhatItStarts) {
  struct Case {
    const char* name;
    const char* given;    // the settings it is started with; null: none
    bool worth;           // whether starting again is worth it
    const char* started;  // what its program is then started with
    const char* seen;     // what it and the programs it starts see
  };
  const Case cases[] = {
      {"no settings", nullptr, true, "glibc.malloc.hugetlb=1", "-"},
      {"not worth it", nullptr, false, "-", "-"},
      {"settings of another's", "glibc.malloc.check=0", true, "glibc.malloc.check=0", "glibc.malloc.check=0"},
  };
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = std::filesystem::temp_directory_path() / ("norvane-probe-" + std::to_string(::getpid()));
    std::vector<std::string> env{"NORVANE_PROBE_OUT=" + out.string()};
    if (c.given) env.push_back(std::string("GLIBC_TUNABLES=") + c.given);
    if (!c.worth) env.emplace_back("NORVANE_PROBE_NOT_WORTH=1");
    std::vector<std::string> args{self, "--gtest_filter=HugePoolPagesProbe.Reports"};
    std::vector<char*> envp, argv;
    for (auto& v : env) envp.push_back(v.data());
    for (auto& a : args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execve(self.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream file(out);
    std::string started, seen, name;
    std::getline(file, started);
    std::getline(file, seen);
    std::getline(file, name);
    std::filesystem::remove(out);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(seen, c.seen);
    // Its own name, not that of the link it may have been started again through.
    EXPECT_EQ(name, std::filesystem::path(self).filename().string().substr(0, 15));
  }
}

}  // namespace
}  // namespace norvane::platform
