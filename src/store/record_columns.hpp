#pragma once

// The columns of the records table as the reads of both stores turn them
// into the store's types. `Columns` reads column n of the row at hand:
// integer(n) (NULL reads as 0), optionalInteger(n), optionalDouble(n) and
// text(n), a view valid while the row is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "tracker/position_fix.hpp"

namespace rovelog {

// Columns 0 to 11 as sql::kRecordByID and the scans select them (id, raw_id,
// imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority); the IO
// values are cleared.
template <class Columns>
void readRecordColumns(const Columns& c, ScannedRecord& row) {
  row.recordID = c.integer(0);
  row.rawID = c.integer(1);
  row.IMEI.assign(c.text(2));
  Record& r = row.record;
  r.TS = c.integer(3);
  r.Lat = c.optionalDouble(4);
  r.Lon = c.optionalDouble(5);
  r.Alt = c.optionalDouble(6);
  r.Angle = c.optionalDouble(7);
  r.Speed = c.optionalDouble(8);
  r.Sats = c.optionalInteger(9);
  r.Event = c.optionalInteger(10);
  r.Priority = c.optionalInteger(11);
  r.IO.clear();
}

// The columns of `Columns` from `first` on, counted from 0 again: the
// second record of a row that holds two.
template <class Columns>
struct ShiftedColumns {
  const Columns& columns;
  int first;
  std::int64_t integer(int column) const { return columns.integer(first + column); }
  std::optional<std::int64_t> optionalInteger(int column) const { return columns.optionalInteger(first + column); }
  std::optional<double> optionalDouble(int column) const { return columns.optionalDouble(first + column); }
  std::string_view text(int column) const { return columns.text(first + column); }
};

// One row of the fleet's read as both stores select it: the IMEI; the newest
// record in columns 1 to 12 and the newest with a fix in 13 to 24, each as
// readRecordColumns reads it (all NULL where there is none; the fix all NULL
// also where the newest record has one itself); the newest message's
// received_at in 25. The IO values are left to the caller.
inline constexpr int kFleetNewestColumn = 1;
inline constexpr int kFleetFixColumn = 13;
inline constexpr int kFleetReceivedColumn = 25;
template <class Columns>
FleetDevice readFleetColumns(const Columns& c) {
  FleetDevice device;
  device.IMEI.assign(c.text(0));
  if (c.optionalInteger(kFleetNewestColumn)) {
    readRecordColumns(ShiftedColumns<Columns>{c, kFleetNewestColumn}, device.newest.emplace());
    const Record& newest = device.newest->record;
    if (positionState(newest.Lat, newest.Lon) == PositionState::Fix) device.newestFix = device.newest;
  }
  if (c.optionalInteger(kFleetFixColumn))
    readRecordColumns(ShiftedColumns<Columns>{c, kFleetFixColumn}, device.newestFix.emplace());
  if (const std::string_view received = c.text(kFleetReceivedColumn); !received.empty())
    device.lastMessage = parseRfc3339(received);
  return device;
}

// Columns 0 to 6 as sql::kRecentRecords selects them (id, imei, ts, lat, lon,
// speed, event_id); the IO values are left to the caller.
template <class Columns>
DumpRow readDumpColumns(const Columns& c) {
  DumpRow r;
  r.ID = c.integer(0);
  r.IMEI = std::string(c.text(1));
  r.TS = c.integer(2);
  r.Lat = c.optionalDouble(3);
  r.Lon = c.optionalDouble(4);
  r.Speed = c.optionalDouble(5);
  r.Event = c.optionalInteger(6);
  return r;
}

}  // namespace rovelog
