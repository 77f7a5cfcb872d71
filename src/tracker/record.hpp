#pragma once

// One tracker record as the program hands it on: its own fields and its IO
// values by key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rovelog {

// A tracker record's own fields, apart from its IO values.
struct RecordFields {
  std::int64_t TS = 0;  // device time, Unix milliseconds
  std::optional<double> Lat;
  std::optional<double> Lon;
  std::optional<double> Alt;
  std::optional<double> Angle;
  std::optional<double> Speed;  // km/h
  std::optional<std::int64_t> Sats;
  std::optional<std::int64_t> Event;
  std::optional<std::int64_t> Priority;

  bool operator==(const RecordFields&) const = default;
};

// One decoded tracker record.
struct Record : RecordFields {
  std::map<std::string, std::string> IO;  // every non-reserved key, value as text

  bool operator==(const Record&) const = default;
};

}  // namespace rovelog
