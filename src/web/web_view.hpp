#pragma once

// One row of the message list, formatted for display.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace rovelog {

// The position column's text for a record without a fix.
inline constexpr std::string_view kNoFixText = "kein GPS-Fix";

// One IO value of a message's first record, as its table shows it.
struct viewIO {
  std::string Name;   // empty where the key names no known id
  std::string Value;  // scaled with its unit, or as sent
  std::string Key;    // the key as the tracker sent it

  bool operator==(const viewIO&) const = default;
};

// Every field is ready to be shown; empty texts mean "not known".
struct viewMessage {
  std::int64_t ID = 0;
  std::string Received;    // local "YYYY-MM-DD HH:MM:SS"
  std::string DeviceTime;  // local "YYYY-MM-DD HH:MM:SS"; empty without a record
  std::string Topic;       // not shown on the page
  std::string IMEI;
  std::string DeviceName;  // the device's name; empty where it has none
  std::string Position;  // "lat, lon" with six decimals, or kNoFixText
  std::string MapLink;   // OpenStreetMap with a marker at the position; empty without a fix
  std::string RouteURL;  // the device's route an hour either side; empty without a fix or device
  std::string Speed;     // "<n> km/h"
  bool Parsed = false;
  // A tracker's answer to a command ({"RSP": ...}): its text; shown instead of "ungeparst".
  std::optional<std::string> Answer;
  std::string JSON;  // the payload indented, or unchanged when it is no JSON
  std::int64_t Bytes = 0;
  std::vector<viewIO> IO;  // the first record's IO values, keys in byte order

  bool operator==(const viewMessage&) const = default;
};

viewMessage toViewMessage(const WebMessage& msg);

// How a device is offered for choice: "NAME (IMEI)" where `names` (by IMEI)
// has a name for it, else the IMEI alone.
std::string deviceLabel(const std::string& imei, const std::map<std::string, std::string>& names);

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
// The table rows of a record's IO values, keys in byte order.
std::vector<viewIO> ioRows(const std::map<std::string, std::string>& io);

}  // namespace rovelog
