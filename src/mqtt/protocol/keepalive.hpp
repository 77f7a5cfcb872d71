#pragma once

#include <chrono>
#include <cstdint>

namespace mqtt {

// How long a connection may stay silent before the broker closes it: the
// client's keep-alive interval plus half of it, in whole seconds with the half
// rounded down [MQTT-3.1.2-24]. Zero means no limit.
constexpr std::chrono::seconds keepAliveLimit(std::uint16_t keepAlive) {
  return std::chrono::seconds(std::uint32_t{keepAlive} + std::uint32_t{keepAlive} / 2);
}

}  // namespace mqtt
