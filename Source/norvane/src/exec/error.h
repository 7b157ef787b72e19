// The failure of a command: sentences for the user, a value telling a front end what to do next, and
// the exit code; with the conversions from the errors of the layers below.
#pragma once

// GCC 12 at -O2 reports the storage of a moved-from JSON value (a variant of text, list and map) as
// possibly uninitialised when an answer object becomes an expected result; the value is always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"

namespace norvane::http {
struct ClientError;
}
namespace norvane::ops {
struct OpError;
}
namespace norvane::session {
struct SessionError;
}
namespace norvane::store {
struct StoreError;
}

namespace norvane::exec {

// Exit codes, shared with the command line's process exit code.
enum Code : std::int32_t {
  kRefused = 1,
  kUsage = 2,
  kNotSignedIn = 3,
  kUnreachable = 4,
  kNoWorkspace = 5,
  kThrottled = 6,
};

inline constexpr std::string_view kNotSignedInText =
    "You're not signed in; run 'norvane login', or set NORVANE_PASSWORD.";

struct ExecError {
  std::string message;
  json::Value data;
  std::int32_t code = kRefused;

  // A plain message about the command line (code 2).
  static ExecError message_only(std::string text) { return {std::move(text), nullptr, kUsage}; }
  // A value only an interactive front can supply (code 2).
  static ExecError ask(std::string text, std::string_view field);
  // Goes ahead only when run again with -f (code 1).
  static ExecError needs_force(std::string text);
  static ExecError with_code(std::int32_t code, std::string text) { return {std::move(text), nullptr, code}; }
};

// "1 second", "2 minutes", "3 hours": the wait of a paused sign-in, rounded up to its unit.
std::string wait_text(std::uint64_t seconds);
std::string throttled_text(std::uint64_t seconds);
// The count and the noun, with "s" (or "es" after "s" and "ch") unless the count is 1.
std::string count_noun(std::uint64_t count, std::string_view noun);

ExecError error_from_store(const store::StoreError& error);
ExecError error_from_client(const http::ClientError& error);
ExecError error_from_client(const session::SessionError& error);
// A file operation's failure: sign-in and connection failures as above, a refusal for want of -f with
// data {"needs": "force"}, every other failure its own text with code 1.
ExecError error_from_operation(const ops::OpError& error);

}  // namespace norvane::exec
