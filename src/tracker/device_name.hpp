#pragma once

// The name an operator gives a device, shown beside its IMEI.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovelog {

// A name is 1 to kMaxDeviceNameChars characters (code points) of valid UTF-8
// without control characters.
inline constexpr std::size_t kMaxDeviceNameChars = 64;

// What is wrong with `name` as a device name, in German; nullopt when nothing is.
std::optional<std::string> deviceNameFault(std::string_view name);

}  // namespace rovelog
