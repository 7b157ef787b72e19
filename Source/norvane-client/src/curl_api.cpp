/*
 * Resolves the libcurl functions the transport needs at run time and decides whether the library
 * found can be used. get() runs load_and_init() once, which calls load() and then curl's global
 * initialisation; load() fills the table, then passes the library's own version description to
 * unsuitable(). Failures travel as text up the same path, and a table is handed out only when
 * every step succeeded.
 */
#include "curl_api.h"

#include <openssl/opensslv.h>

#include <string_view>

#include "platform/shared_library.h"

namespace norvane::curl_api {

namespace {

// The string forms of the protocol options came with 7.85.0.
constexpr unsigned kOldestVersion = 0x075500;

// Takes the function NAME into SLOT, or names it in MISSING when it is the first one absent.
template <class F>
void take(const platform::SharedLibrary& library, const char* name, F& slot, std::string& missing) {
  // The slot's type comes from curl's own declaration, so the cast gives the symbol the signature
  // the headers promise; nothing checks it at run time.
  slot = reinterpret_cast<F>(library.symbol(name));
  if (slot == nullptr && missing.empty()) missing = name;
}

// The process's library, or why it can't be used.
struct Loaded {
  Api api;
  std::string error;
};

Loaded load_and_init() {
  Loaded out;
  auto api = load(kSoname);
  if (!api)
    out.error = std::move(api.error());
  else if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    out.error = std::string("the HTTP library ").append(kSoname).append(" couldn't be initialised");
  else
    out.api = *api;
  return out;
}

}  // namespace

std::optional<std::string> unsuitable(const curl_version_info_data& info) {
  const std::string version = info.version ? info.version : "of unknown version";
  // The number packs one byte per part: 0x075500 is 7, 85, 0, so 7.84.1 (0x075401) compares lower
  // and is refused.
  if (info.version_num < kOldestVersion) return "its version " + version + " is older than 7.85.0";
  if (!(info.features & CURL_VERSION_SSL)) return "its version " + version + " has no TLS";
  // The major version is that of the OpenSSL headers compiled against. The closing dot matters:
  // without it "OpenSSL/30.0.0" would pass as major version 3.
  const std::string openssl = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
  const std::string_view tls = info.ssl_version ? info.ssl_version : "";
  if (!tls.starts_with(openssl))
    return "its TLS (" + std::string(tls) + ") is not OpenSSL " + std::to_string(OPENSSL_VERSION_MAJOR);
  return std::nullopt;
}

std::expected<Api, std::string> load(const char* soname) {
  const std::string prefix = std::string("the HTTP library ") + soname + " couldn't be loaded: ";
  auto library = platform::SharedLibrary::open(soname);
  if (!library) return std::unexpected(prefix + library.error());
  Api api;
  std::string missing;
  take(*library, "curl_global_init", api.global_init, missing);
  take(*library, "curl_version_info", api.version_info, missing);
  take(*library, "curl_easy_init", api.easy_init, missing);
  take(*library, "curl_easy_setopt", api.easy_setopt, missing);
  take(*library, "curl_easy_getinfo", api.easy_getinfo, missing);
  take(*library, "curl_easy_pause", api.easy_pause, missing);
  take(*library, "curl_easy_strerror", api.easy_strerror, missing);
  take(*library, "curl_easy_cleanup", api.easy_cleanup, missing);
  take(*library, "curl_slist_append", api.slist_append, missing);
  take(*library, "curl_slist_free_all", api.slist_free_all, missing);
  take(*library, "curl_multi_init", api.multi_init, missing);
  take(*library, "curl_multi_setopt", api.multi_setopt, missing);
  take(*library, "curl_multi_add_handle", api.multi_add_handle, missing);
  take(*library, "curl_multi_remove_handle", api.multi_remove_handle, missing);
  take(*library, "curl_multi_socket_action", api.multi_socket_action, missing);
  take(*library, "curl_multi_info_read", api.multi_info_read, missing);
  take(*library, "curl_multi_cleanup", api.multi_cleanup, missing);
  std::optional<std::string> wrong;
  // This test must come first: version_info may be called only once every slot is known to be
  // filled.
  if (!missing.empty()) {
    wrong = "it has no function " + missing;
  } else if (const curl_version_info_data* info = api.version_info(CURLVERSION_NOW)) {
    wrong = unsuitable(*info);
  } else {
    wrong = "it doesn't describe its version";
  }
  if (wrong) return std::unexpected(prefix + *wrong);
  // The table holds bare addresses inside the library, so it has to outlive this local handle.
  // Refused libraries return before this point.
  library->keep_loaded();
  return api;
}

std::expected<const Api*, std::string> get() {
  // The static is initialised once even when threads race here. A failure is kept too, so later
  // calls don't retry.
  static const Loaded once = load_and_init();
  if (!once.error.empty()) return std::unexpected(once.error);
  return &once.api;
}

}  // namespace norvane::curl_api
