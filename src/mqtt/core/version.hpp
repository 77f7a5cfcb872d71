#pragma once

#include <string_view>

namespace mqtt {

// The broker's version text, as published under $SYS/broker/version.
inline constexpr std::string_view kBrokerVersion = "rovelog-broker 0.1.0";

std::string_view brokerVersion();

}  // namespace mqtt
