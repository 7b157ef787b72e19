// Project path rules as the server applies them to submitted changes.
#pragma once

#include <string>
#include <string_view>

namespace testserver {

// 1 to 1024 bytes, no control characters, composed form (NFC), no empty, "." or ".." segment.
bool wire_path_ok(std::string_view path);
// The Windows name rules: length budget, forbidden characters, reserved names, segment lengths.
bool windows_path_ok(std::string_view path);
// The path with letter case and composed/decomposed accents folded away.
std::string fold_path(std::string_view path);

}  // namespace testserver
