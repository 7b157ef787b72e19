// Every server record reader over the same body: each either reads it or fails with an error, and a
// record read writes back to JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records.h"

namespace {

using namespace norvane::protocol;

template <class R>
void read_as(std::string_view body) {
  auto record = R::from_json(body);
  if (!record) {
    (void)record.error().text();
    return;
  }
  if constexpr (norvane::json::Record<R>) {
    auto written = norvane::json::to_json_checked(*record);
    if (written && !R::from_json(*written)) std::abort();
  }
}

template <class... R>
void read_all(std::string_view body) {
  (read_as<R>(body), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  read_all<ContentsResponse, ManifestsResponse, UrlsResponse, UploadsResponse, MissingResponse, ConfirmedResponse,
           ReleaseResponse, CheckoutResponse, LocksResponse, SubmitOpened, ChangesCount, DryRunResponse, SubmitResponse,
           BatchHistoryResponse, RevisionPage, TreeResponse, FeedResponse, SessionResponse, UploadView, PartsResponse>(
      body);

  // The readers over values already parsed.
  if (auto value = norvane::json::parse_value(body)) {
    (void)read_device_list(*value);
    (void)norvane::json::u64s_from_array(*value);
    (void)norvane::json::strings_from_array(*value);
  }
  return 0;
}
