#pragma once

// The stored records as files for other programs: CSV (RFC 4180), GPX 1.1 and
// GeoJSON (RFC 7946), for the export command and the viewer's downloads.
// Every format is written as the records are read, in chunks, so that an
// export of any size needs little memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/store.hpp"

namespace rovelog {

enum class ExportFormat {
  CSV,            // one row per record, one column per IO key of the range
  GPX,            // a track per device, a segment per trip
  GeoJSON,        // the map's trips and stops
  GeoJSONPoints,  // every record as a Point
};

// "csv", "gpx" or "geojson" (with `points`: every record as a Point).
std::optional<ExportFormat> exportFormatNamed(std::string_view name, bool points);
// The file name extension without its dot and the media type.
std::string_view exportExtension(ExportFormat format);
std::string_view exportMediaType(ExportFormat format);

// The failures of checkExport, domain "export".
inline constexpr std::string_view kExportErrorDomain = "export";
inline constexpr int kUnknownDeviceCode = 1;
inline constexpr int kEmptyRangeCode = 2;
inline constexpr int kOutputRefusedCode = 3;

// Fails for a device without any record ("Gerät … unbekannt") and for a range
// without records ("keine Datensätze im Zeitraum"); an error of the database
// comes back as SQLite gave it.
base::Status checkExport(ReadSession& session, const RecordScan& range);

// Receives the export's text piece by piece, in order; returns false to end
// the export (the reader went away, the disk is full).
using ExportSink = std::function<bool(std::string_view)>;

// The size of the pieces handed to the sink (the last one may be shorter).
inline constexpr std::size_t kExportChunkBytes = 64 * 1024;

// Writes the records of `range` (its imei and times; which IO values come
// along is the format's business) in `format`. Device times appear as RFC 3339
// in UTC; the CSV also has them in the process's local time zone as the
// viewer shows them. Fails with code kOutputRefusedCode when the sink refused
// a piece, else with the database's error.
base::Status writeExport(ReadSession& session, const RecordScan& range, ExportFormat format, const ExportSink& sink);

// The name a download is saved under: "rovelog-<device>-<date>.<ext>", the
// device reduced to letters, digits, "-" and "_" ("alle" for every device),
// the date the local day of the range's last instant (`toMs` lies past it).
std::string exportFileName(std::string_view imei, std::int64_t toMs, ExportFormat format);

}  // namespace rovelog
