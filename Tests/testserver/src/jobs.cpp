/*
 * Tracks jobs whose outcome is fixed at the start but stays hidden until enough polls have come
 * in. Starting a job stores it as running, each poll counts it down, and the last one settles it
 * as done or failed. Interrupting or forcing a job sets its state directly, outside that
 * countdown.
 */
#include "jobs.h"

namespace testserver {

nlohmann::json to_json(const Job& job) {
  nlohmann::json j = {{"id", job.id}, {"kind", job.kind}, {"target", job.target}, {"state", job.state}};
  if (job.state == "done") j["result"] = job.outcome.result;
  if (job.state == "failed") j["error"] = {{"error", job.outcome.error}, {"code", job.outcome.code}};
  return j;
}

void JobBook::settle(Job& job) {
  job.state = job.outcome.ok ? "done" : "failed";
}

std::optional<Job> JobBook::start(std::string id, std::string kind, std::string target, JobOutcome outcome,
                                  const std::string& at, std::string* running) {
  if (auto busy = running_of(kind, target)) {
    if (running) *running = *busy;
    return std::nullopt;
  }
  Job job{id, std::move(kind), std::move(target), "running", at, std::move(outcome), running_polls_};
  // With no polls to wait for, the job settles here, because poll() never settles one whose count
  // is already 0.
  if (job.polls_left == 0) settle(job);
  jobs_.insert_or_assign(id, job);
  return job;
}

std::optional<Job> JobBook::poll(const std::string& id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  Job& job = it->second;
  // The copy is taken before the countdown, so with 2 running polls the first two answers say
  // "running" and the third shows the outcome.
  Job seen = job;
  if (job.state == "running" && job.polls_left > 0 && --job.polls_left == 0) settle(job);
  return seen;
}

std::vector<Job> JobBook::running() const {
  std::vector<Job> out;
  for (const auto& [id, j] : jobs_)
    if (j.state == "running") out.push_back(j);
  return out;
}

std::optional<std::string> JobBook::running_of(const std::string& kind, const std::string& target) const {
  for (const auto& [id, j] : jobs_)
    if (j.state == "running" && j.kind == kind && j.target == target) return id;
  return std::nullopt;
}

void JobBook::interrupt_all() {
  for (auto& [id, j] : jobs_)
    if (j.state == "running") j.state = "interrupted";
}

bool JobBook::force(const std::string& id, const std::string& state) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  it->second.state = state;
  // With the count at 0, a job forced to "running" stays there however often it is polled.
  it->second.polls_left = 0;
  return true;
}

}  // namespace testserver
