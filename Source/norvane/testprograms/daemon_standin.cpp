// A stand-in for `norvane daemon serve`, started by the connect tests. It takes the service lock, writes
// a fresh front-end token, listens under its candidate pipe name, publishes it and answers handshakes and
// requests the way the service does.
//
// How it behaves comes from files in the settings folder (NORVANE_CONFIG_DIR):
//   standin-plan    one word per start of a stand-in that got the lock (the last word repeats):
//                   a version such as 0.5.1 or 0.5.0 (answer as that version), "nolisten" (hold the lock and
//                   never listen), "exit" (end at once), "silent" (never answer a hello), "close" (close
//                   each connection after its hello)
// and it reports in:
//   standin-spawns  one line per process started: pid, whether it leads its own session, what its standard
//                   streams are, and which password variables it was given
//   standin-starts  one line per stand-in that got the lock
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client.h"
#include "daemon/frontend/frontend.h"
#include "daemon/messages/messages.h"
#include "daemon/paths.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/lock.h"

namespace fs = std::filesystem;
using namespace norvane;
using namespace norvane::daemon;

namespace {

void append(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n";
}

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

std::string stream_target(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : target.string();
}

std::string mode_for(const fs::path& config, std::size_t start) {
  std::ifstream in(config / "standin-plan");
  std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
  if (words.empty()) return "0.5.1";
  return words[std::min(start, words.size() - 1)];
}

void send(client::Writer& writer, const std::string& line) {
  writer.write_all(line + "\n");
}

void serve(platform::UniqueFd stream, std::string mode, std::string token, fs::path socket_file) {
  auto halves = client::split(std::move(stream));
  if (!halves) return;
  auto& [reader, writer] = *halves;
  std::string line;
  if (reader.read_line(line, std::chrono::seconds(10)) != client::LineReader::Status::line) return;
  if (mode == "close") return;
  if (mode == "silent") {
    while (reader.read_line(line) == client::LineReader::Status::line) {}
    return;
  }
  const std::string& version = mode;  // any other mode is the version to answer as
  auto first = json::parse_value(line);
  const json::Value* protocol = first ? first->find("protocol") : nullptr;
  if (!protocol || !protocol->if_u64() || *protocol->if_u64() != 2) {
    send(writer, messages::Refusal::for_plugin(version, messages::kUnknownProtocol).serialize());
    return;
  }
  auto hello = messages::Hello::from_value(*first);
  if (!hello) {
    send(writer, messages::Refusal::for_client(version, messages::kUnreadableHello).serialize());
    return;
  }
  if (!frontend::token_matches(token, hello->token)) {
    send(writer, messages::Refusal::client_token_rejected(version).serialize());
    return;
  }
  messages::Welcome welcome;
  welcome.daemonVersion = version;
  send(writer, welcome.serialize());
  reader.set_cap(client::kLineCap);
  while (reader.read_line(line) == client::LineReader::Status::line) {
    auto request = messages::Request::from_line(line);
    if (!request) {
      send(writer,
           messages::Reply::error_line(messages::lenient_id(line), "unsupported request: " + request.error(), nullptr));
      continue;
    }
    if (std::holds_alternative<messages::op::Restart>(request->op)) {
      send(writer, messages::Reply::ok_line(request->id, json::Value::Object{}));
      ::unlink(socket_file.c_str());
      std::_Exit(0);
    }
    if (auto* command = std::get_if<messages::op::Command>(&request->op)) {
      // "event" first pushes an event; "slow" answers after a pause, so that replies cross.
      if (!command->argv.empty() && command->argv[0] == "event")
        send(writer, messages::event_line(messages::event::GoingAway{"test"}));
      if (!command->argv.empty() && command->argv[0] == "slow")
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      json::Value::Array argv(command->argv.begin(), command->argv.end());
      const messages::Envelope envelope{0, true, json::Value::Object{{"argv", std::move(argv)}}, std::nullopt};
      send(writer, messages::Reply::ok_line(request->id, envelope.to_value()));
      continue;
    }
    send(writer, messages::Reply::ok_line(request->id, nullptr));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "daemon" || std::string(argv[2]) != "serve") return 2;
  const char* config_dir = std::getenv("NORVANE_CONFIG_DIR");
  if (!config_dir) return 2;
  const fs::path config = config_dir;
  std::ostringstream report;
  report << ::getpid() << " session-leader=" << (::getsid(0) == ::getpid()) << " stdin=" << stream_target(0)
         << " stdout=" << stream_target(1) << " stderr=" << stream_target(2) << " passwords=";
  for (const char* name : {"NORVANE_PASSWORD", "NORVANE_CURRENT_PASSWORD", "NORVANE_NEW_PASSWORD"})
    if (std::getenv(name)) report << name << ",";
  append(config / "standin-spawns", report.str());

  auto names = paths::service_paths(config);
  if (!names) return 1;
  // Like the service: wait up to a second for the lock, else leave it to the one that holds it.
  std::expected<platform::FileLock, std::error_code> lock;
  const auto lock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!(lock = platform::FileLock::acquire(names->lock_file, platform::FileLock::Mode::Exclusive, false)) &&
         std::chrono::steady_clock::now() < lock_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!lock) return 0;
  const std::size_t start = line_count(config / "standin-starts");
  append(config / "standin-starts", std::to_string(::getpid()));
  const std::string mode = mode_for(config, start);
  if (mode == "exit") return 0;
  if (mode == "nolisten") {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }

  auto token = frontend::write_fresh_token(names->frontend_token_file);
  if (!token) return 1;
  auto listener = platform::LocalListener::listen(names->pipe_name);
  if (!listener) return 1;
  if (!paths::write_address(*names, names->pipe_name)) return 1;
  auto socket_file = platform::socket_path(names->pipe_name);
  // Ends by itself when nobody has connected for a while, so that no test leaves it behind.
  while (platform::wait_readable(listener->fd(), std::chrono::seconds(15))) {
    auto stream = listener->accept();
    if (!stream) continue;
    std::thread(serve, std::move(*stream), mode, *token, *socket_file).detach();
  }
  return 0;
}
