#pragma once

// The topic rule bound to a tracker's own certificate: a client whose
// certificate names an IMEI as its common name is that tracker, and may use
// only the topics that the storage hook files under that IMEI.

#include <optional>
#include <string_view>

#include "mqtt/core/hook.hpp"

namespace rovelog {

// The IMEI of the tracker that `client` is by its certificate: the common
// name when it is an IMEI (15 digits, valid check digit); none for a client
// without a certificate or with another one (the shared device certificate).
std::optional<std::string_view> deviceIMEI(const mqtt::ClientInfo& client);

// Whether the tracker `imei` may publish to `topic`: when imeiFromTopic finds
// its own IMEI there, so that what it sends is stored as its own.
bool deviceMayPublish(std::string_view imei, std::string_view topic);

// Whether the tracker `imei` may subscribe to `filter`: when every topic the
// filter matches belongs to it by the same rule. Levels are read up to its
// IMEI; a wildcard or another IMEI before that could stand for another
// tracker's topics, and a filter without its IMEI matches none of its own.
bool deviceMaySubscribe(std::string_view imei, std::string_view filter);

}  // namespace rovelog
