#include "mqtt/core/message.hpp"

#include <algorithm>

namespace mqtt {

void stampExpiry(Message& message, std::chrono::seconds cap) {
  message.received = Message::Clock::now();
  auto lifetime = cap;
  if (const auto& own = message.publish.properties.messageExpiryInterval)
    lifetime = std::min<std::chrono::seconds>(lifetime, std::chrono::seconds(*own));
  message.expires = message.received + lifetime;
}

std::optional<std::uint32_t> Message::remainingExpiry(Clock::time_point now) const {
  if (!publish.properties.messageExpiryInterval) return std::nullopt;
  if (now >= expires) return 1;
  const auto left = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, 0xFFFFFFFF));
}

}  // namespace mqtt
