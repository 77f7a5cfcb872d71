// The payload decoder on arbitrary bytes: it must return records or one of its
// three failures, and every record must hold together. The result object is
// reused from input to input, as the ingest path reuses it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracker/codec.hpp"
#include "tracker/decoded_records.hpp"
#include "base/utf8.hpp"

namespace {

// Each record's items in their keys' order, each key once, none of them
// reserved, covering the items without gap or overlap.
void checkItems(const rovelog::DecodedRecords& decoded) {
  static constexpr std::string_view kReserved[] = {"ts", "latlng", "alt", "ang", "sp", "sat", "evt", "pr"};
  std::uint32_t next = 0;
  for (const rovelog::DecodedRecord& r : decoded.records) {
    if (r.ioBegin != next || r.ioEnd < r.ioBegin) std::abort();
    next = r.ioEnd;
    if (r.Lat.has_value() != r.Lon.has_value()) std::abort();
    for (std::uint32_t i = r.ioBegin; i < r.ioEnd; ++i) {
      const rovelog::IOItem& item = decoded.items[i];
      if (item.keyIsID || item.kind != rovelog::IOItem::Kind::Text) std::abort();
      if (i > r.ioBegin && !(decoded.items[i - 1].key < item.key)) std::abort();
      if (!base::isValidUTF8(item.key)) std::abort();
      for (const auto reserved : kReserved)
        if (item.key == reserved) std::abort();
    }
  }
  if (next != decoded.items.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  static rovelog::DecodedRecords decoded;
  const auto status = rovelog::decodeCodecJSON(payload, decoded);
  const auto records = rovelog::parseCodecJSON(payload);
  if (status.has_value() != records.has_value()) std::abort();
  if (!records) {
    const auto& e = records.error();
    const bool known = e.domain == base::json::kErrorDomain ||
                       (e.domain == rovelog::kCodecErrorDomain &&
                        (e.message == rovelog::kEmptyPayloadMessage || e.message == rovelog::kNoRecordsMessage));
    if (!known || e.message.empty() || e.message != status.error().message) std::abort();
    return 0;
  }
  if (records->empty() || records->size() != decoded.size()) std::abort();
  checkItems(decoded);
  // The views into the payload and the arena still read as the texts the
  // Records carry.
  if (rovelog::toRecords(decoded) != *records) std::abort();
  return 0;
}
