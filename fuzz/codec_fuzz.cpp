// The payload decoder on arbitrary bytes: it must return records or one of its
// three failures, and every record must hold together.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tracker/codec.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto records = rovelog::parseCodecJSON(payload);
  if (!records) {
    const auto& e = records.error();
    const bool known = e.domain == base::json::kErrorDomain ||
                       (e.domain == rovelog::kCodecErrorDomain &&
                        (e.message == rovelog::kEmptyPayloadMessage || e.message == rovelog::kNoRecordsMessage));
    if (!known || e.message.empty()) std::abort();
    return 0;
  }
  if (records->empty()) std::abort();
  for (const auto& r : *records) {
    if (r.Lat.has_value() != r.Lon.has_value()) std::abort();
    for (const auto& [key, value] : r.IO) {
      if (!base::isValidUtf8(key)) std::abort();
      static constexpr std::string_view kReserved[] = {"ts", "latlng", "alt", "ang", "sp", "sat", "evt", "pr"};
      for (const auto reserved : kReserved)
        if (key == reserved) std::abort();
    }
  }
  return 0;
}
