#pragma once

// What the export formats share: the chunked output and the texts of values.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/store.hpp"
#include "web/export.hpp"

namespace rovelog::exporting {

// The text of an export on its way to the sink: collected up to a chunk,
// then handed on.
class Output {
 public:
  explicit Output(const ExportSink& sink) : sink_(sink) { text_.reserve(kExportChunkBytes + kExportChunkBytes / 4); }

  std::string& text() { return text_; }
  // Hands the text on once it fills a chunk; false once the sink refused.
  bool flushIfFull() { return text_.size() < kExportChunkBytes || flush(); }
  // Hands on what is left.
  bool flush();
  // The error for a refused sink.
  static base::Error refused();

 private:
  const ExportSink& sink_;
  std::string text_;
};

// The shortest decimal text that reads back as the same double; "NaN", "+Inf"
// and "-Inf" for the values that have none.
void appendNumber(std::string& out, double value);

// The column or property name of an IO key: "239 Zündung", the key alone
// where the id table does not know it.
std::string ioKeyLabel(std::string_view key);

// The route's reading of a range, device by device: each record with the
// one IO value the route needs goes to `add`; after a device's last record
// `finish` gets its IMEI and returns false to end the export (the sink
// refused), which comes back as Output::refused().
base::Status scanRouteByDevice(ReadSession& session, const RecordScan& range,
                               const std::function<void(const ScannedRecord&)>& add,
                               const std::function<bool(const std::string& imei)>& finish);

// The format writers, each given a checked range.
base::Status writeCSV(ReadSession& session, const RecordScan& range, Output& out);
base::Status writeGPX(ReadSession& session, const RecordScan& range, Output& out);
base::Status writeRouteGeoJSON(ReadSession& session, const RecordScan& range, Output& out);
base::Status writePointsGeoJSON(ReadSession& session, const RecordScan& range, Output& out);

}  // namespace rovelog::exporting
