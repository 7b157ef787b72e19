// The page's files as the web view asks for them: looked up in the table compiled into the program,
// decompressed, and answered with their content type (and, for HTML, the security policy).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvane::desktop::shell {

// One file of the page, stored compressed with Brotli under its path ("/index.html").
struct PageFile {
  std::string_view path;
  std::string_view compressed;
};

// The files the build compiled into the program.
std::span<const PageFile> embedded_page_files();

struct PageAnswer {
  std::string body;
  std::string content_type;
  std::string content_security_policy;  // empty unless the answer is HTML
  std::string path;                     // the table's path that answered
};

class PageTable {
 public:
  PageTable(std::span<const PageFile> files, std::string content_security_policy);

  // The answer to a request for the path (as the address gives it, percent-encoded): the path, else the
  // path with ".html", else the path with "/index.html", else the entry page. None when even the entry
  // page is missing or a file does not decompress.
  std::optional<PageAnswer> answer(std::string_view request_path) const;

 private:
  const PageFile* find(std::string_view key) const;
  std::span<const PageFile> files_;
  std::string csp_;
};

// The content type of a file by its extension; "application/octet-stream" for one not known.
std::string_view content_type_of(std::string_view path);

// Percent-decoding: "%41" is "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Brotli decompression; none for damaged data.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace norvane::desktop::shell
