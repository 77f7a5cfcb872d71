// CSV after RFC 4180: comma-separated, CRLF line ends, a header row, fields
// quoted where they hold a comma, a quote or a line break.
#include <algorithm>
#include <string>
#include <vector>

#include "base/csv_write.hpp"
#include "trips/time_range.hpp"
#include "tracker/position_fix.hpp"
#include "web/export_writers.hpp"
#include "web/web_view.hpp"

namespace rovelog::exporting {

namespace {

constexpr std::string_view kFixedColumns[] = {
    "IMEI",      "Gerätezeit (UTC)", "Gerätezeit (lokal)", "Breite",    "Länge",      "Höhe",
    "Richtung",  "Geschwindigkeit",  "Satelliten",         "Ereignis",  "Priorität", "Nachricht",
};

void appendOptional(std::string& out, const std::optional<double>& value) {
  if (value) appendNumber(out, *value);
}

void appendOptional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) out += std::to_string(*value);
}

// Decimal ids in numeric order (what the id table counts by), then any other
// key in byte order.
void sortKeys(std::vector<std::string>& keys) {
  const auto decimal = [](const std::string& k) {
    return !k.empty() && k.size() <= 18 && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::sort(keys.begin(), keys.end(), [&decimal](const std::string& a, const std::string& b) {
    const bool da = decimal(a);
    const bool db = decimal(b);
    if (da != db) return da;
    if (da) return std::stoll(a) != std::stoll(b) ? std::stoll(a) < std::stoll(b) : a < b;
    return a < b;
  });
}

}  // namespace

base::Status writeCSV(ReadSession& session, const RecordScan& range, Output& out) {
  auto keys = session.ioKeys(range);
  if (!keys) return base::fail(std::move(keys.error()));
  sortKeys(*keys);
  auto names = session.deviceNames();
  if (!names) return base::fail(std::move(names.error()));
  // Last, so that the columns before it stay where readers of older exports
  // find them; a database without names exports as before names existed.
  const bool nameColumn = !names->empty();

  std::string& text = out.text();
  bool firstColumn = true;
  const auto separate = [&text, &firstColumn] {
    if (!firstColumn) text += ',';
    firstColumn = false;
  };
  for (const std::string_view column : kFixedColumns) {
    separate();
    base::appendCSVField(text, column);
  }
  for (const std::string& key : *keys) {
    separate();
    base::appendCSVField(text, ioKeyLabel(key));
  }
  if (nameColumn) {
    separate();
    base::appendCSVField(text, "name");
  }
  text += "\r\n";

  bool refused = false;
  const RecordScan scan(range.imei, range.fromMs, range.toMs, RecordScan::IO::All);
  auto read = session.scanRecords(scan, [&](const ScannedRecord& row) {
    const Record& r = row.record;
    base::appendCSVField(text, row.IMEI);
    text += ',';
    text += utcMillisText(r.TS);
    text += ',';
    text += formatDeviceTime(r.TS);
    text += ',';
    if (positionState(r.Lat, r.Lon) == PositionState::Fix) {
      appendNumber(text, *r.Lat);
      text += ',';
      appendNumber(text, *r.Lon);
    } else {
      text += ',';
    }
    for (const auto* value : {&r.Alt, &r.Angle, &r.Speed}) {
      text += ',';
      appendOptional(text, *value);
    }
    for (const auto* value : {&r.Sats, &r.Event, &r.Priority}) {
      text += ',';
      appendOptional(text, *value);
    }
    text += ',';
    if (row.rawID != 0) text += std::to_string(row.rawID);
    for (const std::string& key : *keys) {
      text += ',';
      if (const auto it = r.IO.find(key); it != r.IO.end()) base::appendCSVField(text, it->second);
    }
    if (nameColumn) {
      text += ',';
      if (const auto named = names->find(row.IMEI); named != names->end()) base::appendCSVField(text, named->second);
    }
    text += "\r\n";
    refused = !out.flushIfFull();
    return !refused;
  });
  if (!read) return read;
  if (refused) return base::fail(Output::refused());
  return {};
}

}  // namespace rovelog::exporting
