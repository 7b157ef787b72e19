#include "exec/testutil.h"

#include <gtest/gtest.h>

#include "store/client.h"

namespace norvane::exec::testing {

Computer::Computer()
    : dir_(testserver::harness::make_temp_dir("norvane-exec-")), state_(std::make_shared<ClientState>()) {
  auto st = store::Store::open(dir_);
  if (!st) ADD_FAILURE() << st.error().text();
  if (st) state_->store = *st;
}

Computer::~Computer() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

daemon::messages::Envelope Computer::run(std::vector<std::string> argv, Env env, std::string cwd) const {
  if (cwd.empty()) cwd = dir_.string();
  return async::block_on(exec::run(std::move(argv), std::move(cwd), std::move(env), state_));
}

std::string Computer::text(std::vector<std::string> argv, Env env, std::string cwd) const {
  return run(std::move(argv), std::move(env), std::move(cwd)).serialize();
}

std::unique_ptr<testserver::harness::TestServer> start_server(testserver::harness::Options options) {
  auto s = testserver::harness::TestServer::start(std::move(options));
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(*s) : nullptr;
}

std::vector<nlohmann::json> requests_to(const testserver::harness::TestServer& server, const std::string& method,
                                        const std::string& target) {
  std::vector<nlohmann::json> out;
  auto list = server.requests();
  if (!list) return out;
  for (const auto& r : *list)
    if (r.value("method", "") == method && r.value("target", "") == target) out.push_back(r);
  return out;
}

}  // namespace norvane::exec::testing
