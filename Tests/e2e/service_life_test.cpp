// The background service's life as commands meet it: started by the command that found none (several at
// once among them), what that command's caller handed it, and a stop while a command runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "e2e_testutil.h"
#include "studio_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

// Whether the read end of a pipe reaches its end (every write end closed) before the deadline.
bool pipe_ends_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

// A caller that reads a command's output through a pipe it handed on beside the standard streams (a
// script's `3>&1 | ...`, a build tool's own pipe) waits for that pipe's end. The command ends, but the
// service it started kept the pipe open for as long as it ran, and the caller hung.
TEST(ServiceLife, TheStartedServiceKeepsNoneOfTheCallersFiles) {
  const auto home = testserver::harness::make_temp_dir("norvane-e2e-");
  {
    User user(home);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // inherited by the command, as a shell passes a descriptor on
    Result started = user.run({"whoami", "--json"}, home);
    ::close(ends[1]);
    EXPECT_EQ(started.code, 3) << started.out << started.err;  // nobody is signed in
    ASSERT_NE(service_pid(user.config()), 0) << "the command started no service";
    EXPECT_TRUE(pipe_ends_within(ends[0], std::chrono::seconds(20))) << "the service still holds the caller's pipe";
    ::close(ends[0]);
  }
  std::filesystem::remove_all(home);
}

// `daemon ensure` in a workspace whose id a hand-edited list gives as a path climbing out of the
// service's tokens folder: the file it names (here the key of the remembered sign-ins) stays as it is,
// and the ensure fails naming the id, where it used to put a new plug-in token in that file's place.
TEST(ServiceLife, EnsureWritesNoTokenOutsideTheTokensFolder) {
  const auto home = testserver::harness::make_temp_dir("norvane-e2e-");
  {
    User user(home);
    const fs::path ws = fs::canonical(home) / "ws";
    fs::create_directories(ws);
    fs::create_directories(user.config());
    const std::string key(32, 'K');
    write_file(user.config() / "credkey", key);
    const nlohmann::json list = {{"formatVersion", 1},
                                 {"current", nullptr},
                                 {"active", nullptr},
                                 {"workspaces",
                                  {{{"id", "../../credkey"},
                                    {"root", ws.string()},
                                    {"origin", "http://127.0.0.1:1"},
                                    {"projectId", "p-1"},
                                    {"projectName", "Sun"},
                                    {"handle", "@ann"}}}}};
    write_file(user.config() / "workspaces.json", list.dump(2));
    Result ensured = user.run({"daemon", "ensure", ws.string(), "--json"}, ws);
    EXPECT_EQ(ensured.code, 1) << ensured.out << ensured.err;
    EXPECT_NE((ensured.out + ensured.err).find("the workspace id '../../credkey' isn't the name of a file"),
              std::string::npos)
        << ensured.out << ensured.err;
    EXPECT_EQ(contents(user.config() / "credkey"), key);
    // Refused before a service is reached: none was started for it.
    Result status = user.run({"daemon", "status", "--json"}, ws);
    EXPECT_EQ(nlohmann::json::parse(status.out)["data"]["running"], false) << status.out << status.err;
  }
  std::filesystem::remove_all(home);
}

// Whether the socket file of the pipe named in the settings folder's address file goes within the wait.
bool pipe_gone_within(const fs::path& config, std::chrono::milliseconds wait) {
  std::string name = contents(config / "daemon" / "address");
  const std::size_t slash = name.rfind('\\');
  if (slash == std::string::npos) return false;
  name.erase(0, slash + 1);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path folder = runtime != nullptr && runtime[0] == '/'
                              ? fs::path(runtime) / "norvane"
                              : fs::path("/tmp/norvane-" + std::to_string(::geteuid()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (fs::exists(folder / name))
    if (std::chrono::steady_clock::now() >= deadline) return false;
  return true;
}

using ServiceLifeStudio = StudioTest;

// `daemon stop` while a command waits on the server: the command still gets its answer, the stop says
// the service stopped, and the next command starts a new one.
TEST_F(ServiceLifeStudio, StopWhileACommandRunsAnswersBoth) {
  auto held = server->add_fault({{"method", "GET"}, {"path", "/api/projects"}, {"hold", true}});
  ASSERT_TRUE(held) << held.error();
  const std::uint64_t before = last_request();
  Result listed;
  std::atomic<bool> ended{false};
  std::thread listing([&] {
    listed = as_ann({"projects", "--json"}, ann->home());
    ended = true;
  });
  const bool arrived = server_saw(
      "GET", [](const std::string& path) { return path == "/api/projects"; }, before, ended);
  Result stopped;
  std::atomic<bool> stop_ended{false};
  std::thread stopping([&] {
    stopped = ann->run({"daemon", "stop", "--json"}, ann->home());
    stop_ended = true;
  });
  // The service has the stop in hand once it no longer listens: its pipe's socket file is gone.
  const bool listening_ended = pipe_gone_within(ann->config(), std::chrono::seconds(30));
  server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release");
  listing.join();
  stopping.join();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(listening_ended);
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("Moon"), std::string::npos) << listed.out;
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("\"stopped\":true"), std::string::npos) << stopped.out;
  Result again = as_ann({"projects", "--json"}, ann->home());
  EXPECT_EQ(again.code, 0) << again.err;
}

// With no service running, `daemon ensure` and commands started at the same moment: one service results,
// every one is answered, and the ensures hand out one pipe and one token.
TEST_F(ServiceLifeStudio, CommandsStartedTogetherShareOneService) {
  const std::string stopped = ann->stop_service();
  ASSERT_TRUE(stopped.empty()) << stopped;
  const std::vector<std::vector<std::string>> commands{{"daemon", "ensure", ann_ws.string(), "--json"},
                                                       {"daemon", "ensure", ann_ws.string(), "--json"},
                                                       {"projects", "--json"},
                                                       {"whoami", "--json"}};
  std::vector<Result> results(commands.size());
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < commands.size(); ++i)
    running.emplace_back([&, i] { results[i] = as_ann(commands[i], ann->home()); });
  for (std::thread& t : running) t.join();
  for (std::size_t i = 0; i < commands.size(); ++i)
    EXPECT_EQ(results[i].code, 0) << commands[i][0] << ": " << results[i].out << results[i].err;
  const auto first = nlohmann::json::parse(results[0].out, nullptr, false);
  const auto second = nlohmann::json::parse(results[1].out, nullptr, false);
  ASSERT_TRUE(first.contains("data") && second.contains("data")) << results[0].out << results[1].out;
  EXPECT_EQ(first["data"]["address"], second["data"]["address"]);
  EXPECT_EQ(first["data"]["address"], contents(ann->config() / "daemon" / "address"));
  EXPECT_EQ(first["data"]["tokenPath"], second["data"]["tokenPath"]);
  EXPECT_EQ(contents(first["data"]["tokenPath"].get<std::string>()).size(), 64u);
  // Every service that lost the race for the lock has gone by the time the lock wait is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int services = 0;
  do {
    services = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = contents(entry.path() / "cmdline");
      const std::string environ = contents(entry.path() / "environ");
      if (cmdline.find(std::string("daemon\0serve\0", 13)) != std::string::npos &&
          environ.find("NORVANE_CONFIG_DIR=" + ann->config().string() + '\0') != std::string::npos)
        ++services;
    }
  } while (services > 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(services, 1);
  EXPECT_EQ(as_ann({"projects", "--json"}, ann->home()).code, 0);
}

}  // namespace
}  // namespace norvane::e2e
