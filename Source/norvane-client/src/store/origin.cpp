#include "store/origin.h"

#include "store/store.h"

#include <arpa/inet.h>

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace norvane::store {
namespace {

// What went wrong while reading the URL; shown after "isn't a server address: ".
struct UrlFault {
  std::string reason;
};

// For a scheme other than http and https only the scheme is filled in. port stays empty if the
// text names none, so that the default can follow from the scheme.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;
};

// ASCII only and independent of the locale. A byte of a UTF-8 sequence, negative where char is
// signed, simply fails the test, while std::isalpha would be undefined for it.
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays in the text, and the host check refuses it
    // later. "%64" gives 6 * 16 + 4 = 100, the letter d.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address as a number: decimal, 0x-hexadecimal or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits here, and the loop below then yields 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A number past any address stays a number, held at this bound: the host is then an IPv4
  // address, and one that is refused.
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // value is at most 2^40 before each step, so times 16 plus a digit it stays below 2^45 and
    // can't overflow, however long the part is.
    value = std::min(kTooLarge, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// The result holds at least one part, even for an empty host, and ends_in_a_number relies on that
// when it takes the last one.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only one empty part at the end goes. A leading or inner one, as in ".2" or "1..2", stays and
  // makes parse_ipv4 refuse the host.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is read as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  const auto parts = split_dots(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_ascii_digit(c);
  // The test for digits is needed besides ipv4_number: "09" is no valid octal number, yet it must
  // be refused as a bad address and not pass as a domain name.
  return digits || ipv4_number(last).has_value();
}

std::expected<std::string, UrlFault> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return std::unexpected(UrlFault{"an IPv4 address has at most four parts"});
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::unexpected(UrlFault{"invalid IPv4 address"});
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlFault{"invalid IPv4 address"});
  }
  const unsigned spare = static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (1ull << (8 * spare))) return std::unexpected(UrlFault{"invalid IPv4 address"});
  std::uint64_t address = numbers.back();
  // For "0x7f.1" this adds 127 << 24 to 1, which gives 2130706433 and is written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::expected<std::string, UrlFault> parse_ipv6(std::string_view inside) {
  std::array<std::uint8_t, 16> bytes{};
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string text(inside);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::unexpected(UrlFault{"invalid IPv6 address"});
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8u) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_length starts at 1, so a single zero piece is never shortened, and the strict
    // comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its own ':', so one more makes "::". At the
      // start there is no such piece.
      out += i == 0 ? "::" : ":";
      // Stops on the last zero of the run, as the loop's own ++i steps past it. For ::1 the run is
      // 0 to 6, and the next piece written is 7.
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::expected<std::string, UrlFault> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The nontransitional flag keeps ß as a letter of its own: "faß" becomes xn--fa-hia, not "fass".
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::unexpected(UrlFault{"the host cannot be read"});
  // The ASCII form can be longer than the input. If it still didn't fit, ICU would set a failing
  // status and the host would be refused, not cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                     out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  // Closed before any of the checks below can return, so the handle is released on each path.
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by browsers' URL rules.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // status tells whether the call worked, info.errors what is wrong with the name. A bad name can
  // leave status at success, so both are tested.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return std::unexpected(UrlFault{"the host isn't a valid international domain name"});
  }
  out.resize(static_cast<std::size_t>(length));
  // A host that isn't empty can still map to nothing, for example one made only of soft hyphens.
  if (out.empty()) return std::unexpected(UrlFault{"empty host"});
  // Runs on the decoded and mapped text, so it also finds characters that came in as escapes:
  // "a%25b" is "a%b" by now.
  for (const char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(UrlFault{fmt::format("the host holds the character '{}'", c)});
    }
  }
  return out;
}

std::expected<std::string, UrlFault> parse_host(std::string_view text) {
  if (text.empty()) return std::unexpected(UrlFault{"empty host"});
  if (text.front() == '[') {
    if (text.back() != ']') return std::unexpected(UrlFault{"invalid IPv6 address"});
    // The text has at least two characters here, as one alone can't be both '[' and ']'. "[]"
    // passes an empty text on, which inet_pton refuses.
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  // Decoding comes first so that an escaped dot or letter takes part in the mapping like a typed
  // one.
  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return ascii;
  // The origin drops trailing dots, so the host is read without them: "2.." is the address
  // 0.0.0.2, as its origin text "2" would be when read again.
  while (!ascii->empty() && ascii->back() == '.') ascii->pop_back();
  // A host of dots only is empty by now and is returned as such; server_origin reports it as
  // having no host.
  if (!ascii->empty() && ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Reads an address of a scheme with an authority ("scheme://user@host:port/path"), following the
// URL standard's rules for http and https.
std::expected<ParsedUrl, UrlFault> parse_url(std::string_view input) {
  std::string text;
  // Tabs and line breaks go even from the middle of the text, while other control characters and
  // spaces are cut only at the ends.
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);

  ParsedUrl url;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(rest[0])) {
    return std::unexpected(UrlFault{"missing scheme"});
  }
  for (const char c : rest.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(UrlFault{"invalid scheme"});
    }
    url.scheme += ascii_lower(c);
  }
  if (url.scheme != "http" && url.scheme != "https") return url;  // the caller refuses it
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the user part, so a password holding an '@' doesn't spill into the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  // A colon before the closing bracket belongs to the IPv6 address. In "[::1]" the last colon is
  // at 2 and the bracket at 4, so there is no port; in "[::1]:8443" the colon at 5 starts one.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  // "host:" with nothing after the colon counts as having no port and gets the default.
  if (!port.empty()) {
    unsigned value = 0;
    for (const char c : port) {
      if (!is_ascii_digit(c)) return std::unexpected(UrlFault{"invalid port number"});
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so value never passes 655359 and can't overflow. Leading zeros do
      // no harm: "0080" is 80.
      if (value > 65535) return std::unexpected(UrlFault{"the port number is above 65535"});
    }
    url.port = value;
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::unexpected(parsed_host.error());
  url.host = std::move(*parsed_host);
  return url;
}

}  // namespace

std::expected<std::string, std::string> server_origin(std::string_view address) {
  const std::string trimmed = trim_space(address);
  if (trimmed.empty()) return std::unexpected(std::string("no server given"));
  // Without this, "studio.example:8443" would be read as a scheme named studio.example.
  const std::string full = trimmed.find("://") != std::string::npos ? trimmed : "https://" + trimmed;
  auto url = parse_url(full);
  if (!url) return std::unexpected(fmt::format("'{}' isn't a server address: {}", trimmed, url.error().reason));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(fmt::format("'{}' isn't a server address: use host:port or https://host:port", trimmed));
  }
  std::string host = url->host;  // without trailing dots already
  for (char& c : host) c = ascii_lower(c);
  if (host.empty()) return std::unexpected(fmt::format("'{}' has no host", trimmed));
  // The port is written even when it is the default, so that an address typed with :443 and one
  // typed without it give the same key.
  const unsigned port = url->port.value_or(url->scheme == "http" ? 80u : 443u);
  return fmt::format("{}://{}:{}", url->scheme, host, port);
}

}  // namespace norvane::store
