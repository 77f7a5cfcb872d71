#pragma once

// The Codec-JSON decoder: payloads to records, and the readers of the
// record fields' JSON values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tracker/decoded_records.hpp"
#include "tracker/record.hpp"

namespace rovelog {

// The two failures of the decoder's own (the third kind is the JSON
// scanner's error, domain "json"). Domain "codec", codes as below.
inline constexpr std::string_view kCodecErrorDomain = "codec";
inline constexpr int kEmptyPayloadCode = 1;
inline constexpr int kNoRecordsCode = 2;
inline constexpr std::string_view kEmptyPayloadMessage = "leerer Payload";
inline constexpr std::string_view kNoRecordsMessage = "keine AVL-Datensaetze im Payload gefunden";

// Decodes one Codec-JSON payload into `out` (cleared first), its records in
// payload order. Fails with "leerer Payload", the JSON scanner's error, or
// "keine AVL-Datensaetze im Payload gefunden"; a success holds at least one
// record, a failure none.
base::Status decodeCodecJSON(std::string_view payload, DecodedRecords& out);

// The records of decodeCodecJSON as Records with their IO maps, or its failure.
base::Result<std::vector<Record>> parseCodecJSON(std::string_view payload);

// The JSON objects of a payload that may hold records (a null stands for an
// object without keys). The nodes are views into `document`, which refers to
// the payload: both must outlive the nodes.
struct RecordNodes {
  base::json::Document document;
  std::vector<base::json::Value> nodes;
};

// Finds the record nodes: a top-level array's elements, or the object itself,
// or, when the object's `state` object has `reported`, the nodes of that value
// (unwrapped again while it holds `state`/`reported`).
base::Result<RecordNodes> recordNodes(std::string_view payload);

// Decodes one node; absent when it has no readable `ts`. For duplicate keys
// the last occurrence counts.
std::optional<Record> parseRecord(const base::json::Value& node);

// `ts` as Unix milliseconds: an integer number, a string of an integer
// (optional sign, digits only), or null (0).
base::Result<std::int64_t> parseTimestamp(const base::json::Value& raw);

// A float field: a number, a string by parseFloatText, or null (0); absent
// when unreadable or too large for a double.
std::optional<double> parseFloatPtr(const base::json::Value& raw);

// An integer field: an integer number within 64 bits, a string by
// parseIntText, or null (0); absent otherwise.
std::optional<std::int64_t> parseIntPtr(const base::json::Value& raw);

// An IO value as text: a string's decoded text, "" for null, otherwise the
// value's JSON text byte for byte.
std::string rawToString(const base::json::Value& raw);

// Text to integer: an optional sign and decimal digits, nothing else, within
// the signed 64-bit range.
base::Result<std::int64_t> parseIntText(std::string_view text);

// Text to double: decimal (with optional exponent) or hexadecimal with a
// binary exponent, Inf/Infinity/NaN in any letter case, single underscores
// between digits; absent when unreadable or too large for a double.
std::optional<double> parseFloatText(std::string_view text);

}  // namespace rovelog
