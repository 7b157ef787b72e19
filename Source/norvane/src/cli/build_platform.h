#pragma once
// The platform a build upload names: the protocol's platform under the command line's name.

#include "json.h"
#include "version.h"

namespace norvane::cli {

using BuildPlatform = protocol::Platform;

// The JSON string of the platform's wire name, such as "linux".
json::Value platform_json_value(BuildPlatform platform);

}  // namespace norvane::cli
