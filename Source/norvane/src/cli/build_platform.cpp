/*
 * Builds the JSON value of a platform from its wire name.
 */
#include "cli/build_platform.h"

namespace norvane::cli {

json::Value platform_json_value(BuildPlatform platform) {
  return json::Value(platform.name());
}

}  // namespace norvane::cli
