// A scripted stand-in for the background service in the plug-in's tests: a listening socket on the
// service's own kind of local socket, a token file, and the scripted `norvane` answering `daemon
// ensure` with that pipe and token. Each accepted connection is read and written line by line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "CoreMinimal.h"
#include "Dom/JsonObject.h"
#include "platform/local_socket.h"

namespace norvane::plugin_test {

namespace fs = std::filesystem;

// One connection the scripted service accepted.
class ServiceConnection {
 public:
  explicit ServiceConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line, or none when the connection ended or nothing came within 20 s.
  std::optional<std::string> read_line();
  TSharedPtr<FJsonObject> read_object();
  void send_line(const std::string& line);
  // Reads requests until one with this op, and answers it with the data (raw JSON text) or,
  // with ok false, the error.
  int64 answer(const std::string& op, const std::string& data_json, bool ok = true, const std::string& error = "");
  void close();
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
  std::string buffer_;
};

class ScriptedService {
 public:
  explicit ScriptedService(const std::string& workspace = "/work/space");
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // The next connection, or none within 20 s.
  std::optional<ServiceConnection> accept();
  // Accepts, reads the hello and answers the welcome.
  std::optional<ServiceConnection> accept_and_welcome(const std::string& welcome =
                                                          R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1",)"
                                                          R"("workspace":"/work/space","project":"Moon",)"
                                                          R"("host":"https://studio.example","user":"@ann"})");
  // How many times the scripted `norvane` ran.
  int ensure_runs() const;
  const std::string& token() const { return token_; }
  const fs::path& folder() const { return folder_; }
  FString address() const { return FString::FromUtf8(address_); }
  // Makes the ensure answer point at another token file.
  void set_token_path(const fs::path& path);

 private:
  void write_ensure_answer(const fs::path& token_path);
  fs::path folder_;
  std::string address_;
  std::string token_;
  std::string workspace_;
  std::optional<std::string> saved_runtime_, saved_binary_, saved_fake_;
  platform::LocalListener listener_;
};

// Polls (in real time) until the predicate holds or 20 s passed; whether it held.
bool eventually(const std::function<bool()>& done);

}  // namespace norvane::plugin_test
