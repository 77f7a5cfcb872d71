#pragma once

// One row of the message list, formatted for display.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "store/store.hpp"

namespace rovelog {

// Every field is ready to be shown; empty texts mean "not known".
struct viewMessage {
  std::int64_t ID = 0;
  std::string Received;    // local "YYYY-MM-DD HH:MM:SS"
  std::string DeviceTime;  // local "YYYY-MM-DD HH:MM:SS"; empty without a record
  std::string Topic;       // not shown on the page
  std::string IMEI;
  std::string Position;  // "lat, lon" with six decimals
  std::string MapLink;   // OpenStreetMap with a marker at the position
  std::string Speed;     // "<n> km/h"
  bool Parsed = false;
  std::string JSON;  // the payload indented, or unchanged when it is no JSON
  std::int64_t Bytes = 0;

  bool operator==(const viewMessage&) const = default;
};

viewMessage toViewMessage(const WebMessage& msg);

// Local date and time of a Unix second in the time zone of the process (TZ),
// as "YYYY-MM-DD HH:MM:SS".
std::string formatLocalDateTime(std::int64_t unixSeconds);
// The same for a device time in Unix milliseconds; the milliseconds are
// dropped towards the earlier second, also before 1970.
std::string formatDeviceTime(std::int64_t unixMillis);
// Local wall-clock time of day as "HH:MM:SS".
std::string formatLocalClock(std::int64_t unixSeconds);

std::string positionText(double lat, double lon);
std::string mapLink(double lat, double lon);
// Whole km/h, a tie going to the even neighbour (12.5 shows as 12).
std::string speedText(double kmh);

}  // namespace rovelog
