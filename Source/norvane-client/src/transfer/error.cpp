/*
 * Turns the outcome held in a transfer error's variant into one sentence, and builds such errors
 * from transport failures, bucket statuses and exceptions. Errors made here are plain Failed
 * messages, so their text is fixed at creation, while a Client error asks its inner error for text
 * when needed. A limit sentence may sit in either Client or Limit, and both the copying and the
 * lookup code keep it recognisable.
 */
#include "transfer/error.h"

#include <exception>

namespace norvane::transfer {

std::string TransferError::text() const {
  // A new alternative needs its own branch, or the lambda would end without returning a string.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Damaged>) return e.path + " arrived at the server damaged; try again.";
        if constexpr (std::is_same_v<T, Changed>)
          return e.path + " changed while it was being sent; try again once it's saved.";
        if constexpr (std::is_same_v<T, Stalled>)
          return "The transfer of " + e.path + " stalled; try again to carry on from where it stopped.";
        if constexpr (std::is_same_v<T, Gone>) return "The server no longer has that version of " + e.path + ".";
        if constexpr (std::is_same_v<T, Cancelled>) return "cancelled";
        if constexpr (std::is_same_v<T, Client>) return e.error.text();
        if constexpr (std::is_same_v<T, Failed> || std::is_same_v<T, Limit>) return e.message;
      },
      v);
}

TransferError TransferError::duplicate() const {
  if (const auto* c = std::get_if<Client>(&v)) {
    // Checked before flattening to Failed, which limit_message() doesn't look into.
    if (auto limit = c->error.limit_message()) return {Limit{*limit}};
    return TransferError::failed(c->error.text());
  }
  return *this;
}

std::optional<std::string> limit_message(const TransferError& error) {
  if (const auto* l = std::get_if<TransferError::Limit>(&error.v)) return l->message;
  if (const auto* c = std::get_if<TransferError::Client>(&error.v)) return c->error.limit_message();
  return std::nullopt;
}

namespace {
// Every occurrence of the URL, and of the URL without its query, replaced.
std::string without(std::string text, std::string_view url) {
  auto strip = [&](std::string_view needle, std::string_view with) {
    // An empty needle matches everywhere, and the text would grow as fast as the scan advances,
    // without end.
    if (needle.empty()) return;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
      text.replace(at, needle.size(), with);
  };
  // The whole URL goes first: with "a?b=1", stripping "b=1" earlier would leave "a?(signature)",
  // which no longer matches.
  strip(url, "(signed URL)");
  // Transport libraries sometimes quote only the query, or the URL with its query decoded.
  if (auto q = url.find('?'); q != std::string_view::npos) strip(url.substr(q + 1), "(signature)");
  return text;
}
}  // namespace

TransferError bucket_unreachable(const transport::Failure& failure, std::string_view url) {
  std::vector<std::string> chain;
  for (const auto& part : failure.chain) chain.push_back(without(part, url));
  return TransferError::failed("the storage bucket couldn't be reached: " + transport::chain_text(chain));
}

TransferError bucket_refused(std::uint16_t status) {
  return TransferError::failed("the storage bucket refused the transfer (" + std::to_string(status) + ")");
}

TransferError error_text(std::string_view task, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    // A null pointer, like an exception not derived from std::exception, leaves "unknown failure".
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {}
  return TransferError::failed("the " + std::string(task) + " task failed: " + what);
}

}  // namespace norvane::transfer
