#pragma once

// A record in the OwnTracks location format, as the broker publishes it on
// owntracks/rovelog/IMEI for OwnTracks readers (Home Assistant's OwnTracks
// integration among them):
//
//   {"_type":"location","lat":52.52,"lon":13.4,"tst":1799049600,"vel":48,
//    "cog":90,"alt":34,"acc":6,"batt":87,"tid":"13","t":"p"}
//
// Every number is a JSON number; a value the record lacks is left out rather
// than sent as null. `acc` is always there and at least 1 m: readers drop a
// location without it or with 0.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tracker/record.hpp"

namespace rovelog::notify {

// The topic of a device's location: this prefix and the IMEI.
inline constexpr std::string_view kOwnTracksTopicPrefix = "owntracks/rovelog/";

// The IO keys read: the HDOP in tenths and the battery level in percent.
inline constexpr std::string_view kHDOPKey = "182";
inline constexpr std::string_view kBatteryKey = "113";

// The accuracy estimate: HDOP times this many metres, at least kMinAccuracyMetres;
// kAccuracyWithoutHDOPMetres where the record carries no HDOP that reads.
inline constexpr double kMetresPerHDOP = 5.0;
inline constexpr std::int64_t kMinAccuracyMetres = 1;
inline constexpr std::int64_t kAccuracyWithoutHDOPMetres = 10;

std::string ownTracksTopic(std::string_view imei);

// The last two characters (code points) of the name without its trailing
// blanks; of the IMEI where the name is empty.
std::string ownTracksTrackerID(std::string_view name, std::string_view imei);

// The position's accuracy in whole metres, as `acc` carries it.
std::int64_t accuracyMetres(const std::map<std::string, std::string>& io);

// The location object of a record of `imei`; nullopt for a record without a
// fix (no coordinates, or 0/0: positionState), which is not published.
std::optional<std::string> ownTracksJSON(std::string_view imei, std::string_view name, const RecordFields& fields,
                                         const std::map<std::string, std::string>& io);

}  // namespace rovelog::notify
