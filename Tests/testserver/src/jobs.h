// Server jobs: "running" for a while, then "done" or "failed"; a restart leaves them "interrupted".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testserver {

struct JobOutcome {
  bool ok = true;
  nlohmann::json result = nlohmann::json::object();  // when done
  std::string error, code;                           // when failed
};

struct Job {
  std::string id, kind, target, state, created_at;
  JobOutcome outcome;
  std::uint32_t polls_left = 0;
};

nlohmann::json to_json(const Job& job);

// Runs under the server's state lock.
class JobBook {
 public:
  std::map<std::string, Job>& jobs() { return jobs_; }
  const std::map<std::string, Job>& jobs() const { return jobs_; }
  std::uint32_t running_polls() const { return running_polls_; }
  // Polls a job stays "running" before it shows its outcome.
  void set_running_polls(std::uint32_t n) { running_polls_ = n; }

  // Starts a job whose outcome is already known; when a job of that kind and target is running,
  // gives that job's id in `running` and starts nothing.
  std::optional<Job> start(std::string id, std::string kind, std::string target, JobOutcome outcome,
                           const std::string& at, std::string* running);
  // One poll: a running job counts down towards its outcome.
  std::optional<Job> poll(const std::string& id);
  std::vector<Job> running() const;
  // The id of the running job of this kind and target, if there is one.
  std::optional<std::string> running_of(const std::string& kind, const std::string& target) const;
  void interrupt_all();
  bool force(const std::string& id, const std::string& state);

 private:
  static void settle(Job& job);

  std::uint32_t running_polls_ = 0;
  std::map<std::string, Job> jobs_;
};

}  // namespace testserver
