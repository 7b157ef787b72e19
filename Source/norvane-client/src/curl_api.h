// libcurl, loaded when the process first needs HTTP rather than at start: the library is found by its
// soname through the system loader only, and the functions the transport calls are taken into one table.
// Only the transport includes this header.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <optional>
#include <string>

namespace norvane::curl_api {

inline constexpr const char* kSoname = "libcurl.so.4";

// The library's functions the transport calls.
struct Api {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_version_info) version_info = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_pause) easy_pause = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_setopt) multi_setopt = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
};

// The process's table: the first call loads the library and initialises it; every later call gives the
// same table, or the same error.
std::expected<const Api*, std::string> get();

// Loads the library of this soname and checks its version, without initialising it. The library stays
// loaded when this succeeds.
std::expected<Api, std::string> load(const char* soname);

// Why a library of this description can't serve the transport (TLS through OpenSSL 3 and the string
// forms of the protocol options), or nothing when it can.
std::optional<std::string> unsuitable(const curl_version_info_data& info);

}  // namespace norvane::curl_api
