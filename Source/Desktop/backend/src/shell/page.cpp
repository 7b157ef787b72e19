/*
 * Answers the web view's requests from a table in memory. PageTable::answer decodes the requested
 * path, tries a few keys through find, decompresses the file found and labels it by its extension.
 * The disk is not read, so a path matches an entry of the table or falls back to the entry page.
 */
#include "shell/page.h"

#include <brotli/decode.h>

#include <array>

namespace norvane::desktop::shell {

// The table keeps a view of the files, not a copy, so the array and the bytes it points to must
// outlive it.
PageTable::PageTable(std::span<const PageFile> files, std::string content_security_policy)
    : files_(files), csp_(std::move(content_security_policy)) {}

// Compares whole keys without the leading slash, case-sensitively; the first match wins if a path
// is there twice.
const PageFile* PageTable::find(std::string_view key) const {
  for (const PageFile& file : files_) {
    std::string_view path = file.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path == key) return &file;
  }
  return nullptr;
}

std::optional<PageAnswer> PageTable::answer(std::string_view request_path) const {
  // Done before decoding, so "/" becomes empty and leads to the entry page, while an encoded slash
  // at the end stays part of the name.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  const PageFile* file = find(path);
  if (!file) file = find(path + ".html");
  if (!file) file = find(path + "/index.html");
  if (!file) file = find("index.html");
  if (!file) return std::nullopt;
  auto body = brotli_decompress(file->compressed);
  if (!body) return std::nullopt;
  PageAnswer out;
  out.body = std::move(*body);
  out.content_type = std::string(content_type_of(file->path));
  out.path = std::string(file->path);
  if (out.content_type == "text/html") out.content_security_policy = csp_;
  return out;
}

std::string_view content_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // Case counts here: "A.HTML" gets the fallback type.
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%4" the test fails and the sign is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the
        // last digit.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer;
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass yields at most 64 KiB. All the input is given at once, so a request for more means
  // cut-off data; it ends the loop and counts as a failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace norvane::desktop::shell
