/*
 * Creates, reads and compares the secret tokens kept in small files. A new token is 32 random
 * bytes written as hex into a file that was just created exclusively, so two processes cannot both
 * fill the same file. Reading trims the content and leaves the length check to
 * read_or_create_token, which alternates between reading and creating until one of them succeeds.
 */
#include <array>
#include <cstdint>
#include <thread>

#include "content.h"
#include "daemon/frontend/frontend.h"
#include "daemon/text.h"
#include "platform/files.h"
#include "platform/random.h"

namespace norvane::daemon::frontend {
namespace {

constexpr std::size_t kTokenLength = 64;
constexpr int kCreateAttempts = 100;

// 32 bytes at two hex digits each give the 64 characters of kTokenLength; change both together.
std::expected<std::string, std::error_code> new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto drawn = platform::random_bytes(bytes); !drawn) return std::unexpected(drawn.error());
  return protocol::content::to_hex(bytes);
}

// Draws a token and writes it whole into a file just created.
std::expected<std::string, std::error_code> fill(const platform::UniqueFd& file) {
  auto token = new_token();
  if (!token) return token;
  if (auto error = platform::write_all(file.get(), *token)) return std::unexpected(error);
  // The token is handed out after the sync succeeds, so a caller does not act on one whose write
  // to disk failed.
  if (auto error = platform::sync_file(file.get())) return std::unexpected(error);
  return token;
}

}  // namespace

std::expected<std::string, std::error_code> read_token_file(const std::filesystem::path& path) {
  auto content = platform::read_whole_file(path, platform::LastSegment::not_link);
  if (!content) return std::unexpected(content.error());
  if (!text::valid_utf8(*content)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::string(text::trim(*content));
}

std::expected<std::string, std::error_code> write_fresh_token(const std::filesystem::path& path) {
  if (auto error = platform::remove_file(path)) return std::unexpected(error);
  auto file = platform::create_new_file(path);
  if (!file) return std::unexpected(file.error());
  return fill(*file);
}

std::expected<std::string, std::error_code> read_or_create_token(const std::filesystem::path& path) {
  // Reading comes first so that an existing token is kept. If another process creates the file
  // between the read and the create, file_exists leads to a pause and another read, which gives
  // that process time to finish writing. A lasting 10-character file fails all 100 rounds, about
  // 500 ms of pauses, and is then replaced.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto token = read_token_file(path);
    if (token && token->size() == kTokenLength) return token;
    auto file = platform::create_new_file(path);
    if (file) return fill(*file);
    if (file.error() != std::errc::file_exists) return std::unexpected(file.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return write_fresh_token(path);
}

bool token_matches(std::string_view expected, std::string_view presented) {
  // Every byte of the longer text is looked at, whatever the first difference.
  const std::size_t n = std::max(expected.size(), presented.size());
  // The length flag is needed because missing bytes count as zero: "a" against "a" plus a NUL byte
  // would otherwise show no difference.
  unsigned difference = expected.size() == presented.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    const auto b = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0 && !expected.empty();
}

}  // namespace norvane::daemon::frontend
