/*
 * Plays the background service's side of the conversation for the plug-in's tests. ScriptedService
 * makes a temporary folder, points the environment at it and at the scripted `norvane`, opens a
 * listener, and writes the ensure answer that carries its address and token path. Its accept
 * methods hand out connections that exchange JSON objects, one per line. Each wait for input ends
 * after 20 s, so a silent peer gives an empty result and does not hang the test. The environment
 * belongs to the whole process, so objects that overlap must be destroyed in reverse order to
 * restore it.
 */
#include "NorvaneService_testutil.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Serialization/JsonReader.h"
#include "Serialization/JsonSerializer.h"

namespace norvane::plugin_test {
namespace {

// Copies the value, because a later setenv may invalidate the pointer from getenv. An unset
// variable stays distinct from an empty one, so restore can unset it again.
std::optional<std::string> getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// poll also reports a closed connection as an event, so the read that follows sees the end at once
// and does not wait out the time.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Escapes only quotes and backslashes, which the pipe address needs. Control characters pass
// unchanged, so the text given must contain none.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// Bytes after the newline stay in buffer_ for the next call: from "a\nb" the first call returns
// "a" and keeps "b". The 20 s apply to each wait for more bytes, not to the line as a whole.
std::optional<std::string> ServiceConnection::read_line() {
  while (true) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!readable(fd_.get(), 20000)) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Null stands both for an ended or silent connection and for a line that is not a JSON object, and
// either one ends the loop in answer.
TSharedPtr<FJsonObject> ServiceConnection::read_object() {
  const auto line = read_line();
  TSharedPtr<FJsonObject> object;
  if (!line || !FJsonSerializer::Deserialize(TJsonReaderFactory<>::Create(FString::FromUtf8(*line)), object))
    return nullptr;
  return object;
}

void ServiceConnection::send_line(const std::string& line) {
  (void)platform::send_all(fd_.get(), line + "\n");
}

// Requests with another op are consumed without a reply, so the order of calls in a test matters.
// Returns the id of the answered request, or -1 when the requests end first.
int64 ServiceConnection::answer(const std::string& op, const std::string& data_json, bool ok,
                                const std::string& error) {
  while (TSharedPtr<FJsonObject> request = read_object()) {
    if (!request->GetStringField(TEXT("op")).Equals(FString::FromUtf8(op))) continue;
    const int64 id = static_cast<int64>(request->GetNumberField(TEXT("id")));
    if (ok)
      send_line("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"data\":" + data_json + "}");
    else
      send_line("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + json_text(error) + "}");
    return id;
  }
  return -1;
}

// Lines already in buffer_ can still be read afterwards.
void ServiceConnection::close() {
  fd_ = platform::UniqueFd();
}

ScriptedService::ScriptedService(const std::string& workspace) : workspace_(workspace) {
  char pattern[] = "/tmp/norvane-plugin-XXXXXX";
  folder_ = ::mkdtemp(pattern);
  // The old values must be saved before the setenv calls below, since the destructor puts them
  // back.
  saved_runtime_ = getenv_text("XDG_RUNTIME_DIR");
  saved_binary_ = getenv_text("NORVANE_BINARY");
  saved_fake_ = getenv_text("FAKE_NORVANE_DIR");
  fs::create_directories(folder_ / "run");
  fs::create_directories(folder_ / "fake");
  ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
  ::setenv("NORVANE_BINARY", FAKE_NORVANE, 1);
  ::setenv("FAKE_NORVANE_DIR", (folder_ / "fake").c_str(), 1);
  // The process id keeps test programs that run side by side on separate addresses.
  address_ = "\\\\.\\pipe\\norvane-plugin-test-" + std::to_string(::getpid());
  auto listener = platform::LocalListener::listen(address_);
  if (listener) listener_ = std::move(*listener);
  token_ = std::string(64, 'a');
  // The stream is a temporary, so the file is closed and complete before the ensure answer names
  // it.
  std::ofstream(folder_ / "token") << token_ << "\n";
  write_ensure_answer(folder_ / "token");
}

ScriptedService::~ScriptedService() {
  restore("XDG_RUNTIME_DIR", saved_runtime_);
  restore("NORVANE_BINARY", saved_binary_);
  restore("FAKE_NORVANE_DIR", saved_fake_);
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void ScriptedService::write_ensure_answer(const fs::path& token_path) {
  std::ofstream(folder_ / "fake" / "ensure.out")
      << R"({"code":0,"ok":true,"data":{"address":)" << json_text(address_)
      << R"(,"configDir":"/config","daemonVersion":"0.5.1","populated":true,"protocol":1,"spawned":false,)"
      << R"("tokenPath":)" << json_text(token_path.string()) << R"(,"workspace":)" << json_text(workspace_)
      << "},\"error\":null}\n";
}

void ScriptedService::set_token_path(const fs::path& path) {
  write_ensure_answer(path);
}

std::optional<ServiceConnection> ScriptedService::accept() {
  if (!readable(listener_.fd(), 20000)) return std::nullopt;
  auto accepted = listener_.accept();
  if (!accepted) return std::nullopt;
  return ServiceConnection(std::move(*accepted));
}

std::optional<ServiceConnection> ScriptedService::accept_and_welcome(const std::string& welcome) {
  auto connection = accept();
  // The hello is consumed but not checked; a test that cares about its contents has to use accept
  // and read the line itself.
  if (!connection || !connection->read_line()) return std::nullopt;
  connection->send_line(welcome);
  return connection;
}

// Relies on one "call-" entry in the fake folder for each run.
int ScriptedService::ensure_runs() const {
  int runs = 0;
  for (const auto& entry : fs::directory_iterator(folder_ / "fake"))
    if (entry.path().filename().string().starts_with("call-")) ++runs;
  return runs;
}

}  // namespace norvane::plugin_test
