// The error of every transfer, with the sentences the user sees.
#pragma once

#include "http.h"

#include <optional>
#include <string>
#include <variant>

namespace norvane::transfer {

struct TransferError {
  struct Damaged {
    std::string path;
  };
  struct Changed {
    std::string path;
  };
  struct Stalled {
    std::string path;
  };
  struct Gone {
    std::string path;
  };
  struct Cancelled {};
  struct Client {
    http::ClientError error;
  };
  struct Failed {
    std::string message;
  };
  struct Limit {
    std::string message;
  };
  std::variant<Damaged, Changed, Stalled, Gone, Cancelled, Client, Failed, Limit> v;

  std::string text() const;
  // An independent copy; a client error becomes its text (the server's limit sentence as a limit).
  TransferError duplicate() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  static TransferError damaged(std::string path) { return {Damaged{std::move(path)}}; }
  static TransferError stalled(std::string path) { return {Stalled{std::move(path)}}; }
  static TransferError gone(std::string path) { return {Gone{std::move(path)}}; }
  static TransferError cancelled() { return {Cancelled{}}; }
  static TransferError client(http::ClientError e) { return {Client{std::move(e)}}; }
  static TransferError failed(std::string message) { return {Failed{std::move(message)}}; }
};

// The server's limit sentence a failure carries, if any.
std::optional<std::string> limit_message(const TransferError& error);

// A transport failure towards a signed storage URL; the URL (a credential) is taken out of the text.
TransferError bucket_unreachable(const transport::Failure& failure, std::string_view url);
TransferError bucket_refused(std::uint16_t status);
// A blocking job or task that ended by throwing.
TransferError error_text(std::string_view task, std::exception_ptr failure);

}  // namespace norvane::transfer
