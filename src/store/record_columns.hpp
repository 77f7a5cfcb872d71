#pragma once

// The columns of the records table as the reads of both stores turn them
// into the store's types. `Columns` reads column n of the row at hand:
// integer(n) (NULL reads as 0), optionalInteger(n), optionalDouble(n) and
// text(n), a view valid while the row is.

#include <string>

#include "store/store.hpp"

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
