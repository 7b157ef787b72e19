// Sign-in sessions: log in, first-administrator set-up, resume with a remembered sign-in, the bearer
// token of a session, signed-in calls that resume once, and log out.
#pragma once

#include "async.h"
#include "http.h"
#include "records.h"
#include "store/credentials.h"
#include "store/store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvane::store {
class Store;
}

namespace norvane::session {

struct SessionError {
  struct BadCredentials {
    std::string message;
  };
  struct Throttled {
    std::string message;
    std::uint64_t retry_after = 30;
  };
  struct DeviceLimit {
    std::vector<protocol::DeviceView> devices;
  };
  struct NotSignedIn {};
  struct Busy {};
  struct BadSetupCode {
    std::string message;
  };
  struct AlreadySetUp {
    std::string message;
  };
  struct Client {
    http::ClientError error;
  };
  struct StoreFailure {
    store::StoreError error;
  };
  std::variant<BadCredentials, Throttled, DeviceLimit, NotSignedIn, Busy, BadSetupCode, AlreadySetUp, Client,
               StoreFailure>
      v;

  std::string text() const;
  // Machine keys beside the sentence: the client error's keys, "retryAfter" of a throttle, "devices".
  json::Value keys() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
};

SessionError classify_api_error(http::ClientError error);
SessionError from_credentials_error(store::StoreError error);
// An entry that cannot be used (a key file of the wrong length) is NotSignedIn.
SessionError from_credentials_error(credentials::SaveFailure failure);

async::Task<std::expected<protocol::AccountView, SessionError>> login(store::Store& store, std::string origin,
                                                                      std::string handle, std::string password,
                                                                      bool remember,
                                                                      std::optional<std::string> replace_device);
async::Task<std::expected<protocol::AccountView, SessionError>> setup(store::Store& store, std::string origin,
                                                                      std::string code, std::string handle,
                                                                      std::string password, bool remember);
async::Task<std::expected<std::string, SessionError>> resume(store::Store& store, std::string origin,
                                                             std::string handle, std::string refused);
async::Task<std::expected<std::string, SessionError>> token(store::Store& store, std::string origin,
                                                            std::string handle);
// Answers whether the server was told (false only when it couldn't be reached).
async::Task<std::expected<bool, SessionError>> logout(store::Store& store, std::string origin, std::string handle,
                                                      bool forget);

enum class Remember { Yes, No, Absent };
// Keeps the answer's session token and, by the remember choice, saves or removes the remembered sign-in.
std::expected<void, SessionError> remembered_session(store::Store& store, const std::string& origin,
                                                     const std::string& handle, const protocol::SessionResponse& answer,
                                                     Remember remember);

// The signed-in call as raw answer text; `call_authed` decodes it.
async::Task<std::expected<std::string, SessionError>> call_authed_raw(store::Store& store, std::string origin,
                                                                      std::string handle, std::string method,
                                                                      std::string path,
                                                                      std::optional<std::string> body_json);

// A signed-in JSON call: the session's token, and after 401 "not-signed-in" one resume and one repeat.
template <class Answer, class Body = http::NoBody>
async::Task<std::expected<Answer, SessionError>> call_authed(store::Store& store, std::string origin,
                                                             std::string handle, std::string method, std::string path,
                                                             Body body = {}) {
  std::optional<std::string> text;
  if constexpr (!std::is_same_v<Body, http::NoBody>) text = json::to_json(body);
  auto op =
      call_authed_raw(store, std::move(origin), std::move(handle), std::move(method), std::move(path), std::move(text));
  auto raw = co_await std::move(op);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto decoded = http::decode_answer<Answer>(*raw);
  if (!decoded) co_return std::unexpected(SessionError{SessionError::Client{std::move(decoded.error())}});
  co_return std::move(*decoded);
}

}  // namespace norvane::session
