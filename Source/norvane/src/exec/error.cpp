/*
 * Turns the errors of the store, connection, session and file operation layers into an ExecError
 * with a sentence, an exit code and sometimes data. The conversions nest: an operation error may
 * hold a session error, which may hold a client error, and each is handed down so that the
 * innermost kind decides the code. Kinds without a rule of their own become code 1 with their own
 * text.
 */
#include "exec/error.h"

#include <fmt/format.h>
#include <variant>

#include "http.h"
#include "ops/ops.h"
#include "overload.h"
#include "session.h"
#include "store/store.h"

namespace norvane::exec {

ExecError ExecError::ask(std::string text, std::string_view field) {
  json::Value::Object data{{"ask", json::Value(field)}};
  return {std::move(text), json::Value(std::move(data)), kUsage};
}

ExecError ExecError::needs_force(std::string text) {
  json::Value::Object data{{"needs", json::Value("force")}};
  return {std::move(text), json::Value(std::move(data)), kRefused};
}

std::string count_noun(std::uint64_t count, std::string_view noun) {
  if (count == 1) return "1 " + std::string(noun);
  const bool es = noun.ends_with("s") || noun.ends_with("ch");
  return fmt::format("{} {}{}", count, noun, es ? "es" : "s");
}

namespace {

// Divided and rounded up, without the overflow of adding first for the largest counts.
std::uint64_t divide_up(std::uint64_t count, std::uint64_t unit) {
  // 7201 seconds in hours is 2 with a remainder of 1, so 3.
  return count / unit + (count % unit != 0 ? 1 : 0);
}

}  // namespace

std::string wait_text(std::uint64_t seconds) {
  // The limits are one and a half of the next unit, so with rounding up the shortest waits in
  // minutes and hours read "2 minutes" (90) and "2 hours" (5400). Zero is raised to "1 second".
  if (seconds < 90) return count_noun(seconds == 0 ? 1 : seconds, "second");
  if (seconds < 5400) return count_noun(divide_up(seconds, 60), "minute");
  return count_noun(divide_up(seconds, 3600), "hour");
}

std::string throttled_text(std::uint64_t seconds) {
  return fmt::format("Signing in is paused after too many wrong passwords; try again in {}.", wait_text(seconds));
}

ExecError error_from_store(const store::StoreError& error) {
  return ExecError::with_code(kRefused, error.text());
}

ExecError error_from_client(const http::ClientError& error) {
  return std::visit(
      Overload{
          [&](const http::ClientError::Transport&) { return ExecError::with_code(kUnreachable, error.text()); },
          [&](const http::ClientError::UpgradeRequired&) { return ExecError::with_code(kUnreachable, error.text()); },
          [&](const http::TrustError& trust) {
            ExecError e = ExecError::with_code(kUnreachable, error.text());
            // Only a changed identity carries data: the expected and presented fingerprints, for a
            // front end to compare.
            if (const auto* changed = std::get_if<http::TrustError::IdentityChanged>(&trust.v)) {
              e.data = json::Value(json::Value::Object{{"expected", json::Value(changed->expected)},
                                                       {"fingerprint", json::Value(changed->presented)}});
            }
            return e;
          },
          [&](const http::ClientError::Server& s) {
            // The server's message is dropped for the fixed sentence, which tells the user how to
            // sign in.
            if (s.status == 401) return ExecError::with_code(kNotSignedIn, std::string(kNotSignedInText));
            // A server that names no wait is taken to mean 30 seconds.
            if (s.status == 429) return ExecError::with_code(kThrottled, throttled_text(s.retry_after.value_or(30)));
            return ExecError::with_code(kRefused, s.message);
          },
          [&](const http::ClientError::BadAnswer&) { return ExecError::with_code(kRefused, error.text()); },
      },
      error.v);
}

ExecError error_from_client(const norvane::session::SessionError& error) {
  using E = norvane::session::SessionError;
  // Unwrapped first, so a connection failure met during session work keeps code 4 instead of
  // falling to code 1 below.
  if (const auto* c = std::get_if<E::Client>(&error.v)) return error_from_client(c->error);
  if (const auto* t = std::get_if<E::Throttled>(&error.v))
    return ExecError::with_code(kThrottled, throttled_text(t->retry_after));
  if (error.is<E::NotSignedIn>()) return ExecError::with_code(kNotSignedIn, std::string(kNotSignedInText));
  return ExecError::with_code(kRefused, error.text());
}

ExecError error_from_operation(const ops::OpError& error) {
  // The generic last handler is chosen only when no handler names the type. A new kind of OpError
  // therefore compiles without a change here and becomes code 1.
  return std::visit(Overload{
                        [](const norvane::session::SessionError& e) { return error_from_client(e); },
                        [](const http::ClientError& e) { return error_from_client(e); },
                        [](const ops::OpError::NeedsForce& e) { return ExecError::needs_force(e.text); },
                        [&](const auto&) { return ExecError::with_code(kRefused, error.text()); },
                    },
                    error.v);
}

}  // namespace norvane::exec
