#pragma once
// The system random source.

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace norvane::platform {

// Fills the bytes from the kernel's random source (getrandom), blocking only until it is seeded.
std::expected<void, std::error_code> random_bytes(std::span<std::uint8_t> out);

}  // namespace norvane::platform
