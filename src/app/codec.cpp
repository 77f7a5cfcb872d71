// Codec-JSON payloads: finding the record objects and decoding each into a
// Record. Values are read straight off the scanner's tape; only IO values and
// keys that need unescaping are copied.

#include "app/codec.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace rovelog {
namespace {

using base::json::Kind;
using base::json::Value;

// White space as Unicode defines it (the White_Space property).
bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white space at the start of `s`.
std::size_t leadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const base::Utf8Char c = base::decodeUtf8(s, i);
    if (!c.valid || !isUnicodeSpace(c.cp)) break;
    i += c.len;
  }
  return i;
}

// Length of `s` without the white space at its end.
std::size_t withoutTrailingSpace(std::string_view s) {
  constexpr std::size_t kMaxUtf8Length = 4;
  std::size_t end = s.size();
  while (end > 0) {
    // Find the start of the last character: step back over continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < kMaxUtf8Length && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const base::Utf8Char c = base::decodeUtf8(s, start);
    if (!c.valid || start + c.len != end || !isUnicodeSpace(c.cp)) break;
    end = start;
  }
  return end;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  s = s.substr(0, withoutTrailingSpace(s));
  return s.substr(leadingSpace(s));
}

base::Error codecError(std::string_view message, int code) {
  return base::Error(std::string(message), std::string(kCodecErrorDomain), code);
}

bool isObjectOrNull(const Value& v) { return v.kind() == Kind::object || v.kind() == Kind::null; }

// `latlng` as "<lat>,<lon>": both parts readable or no position at all.
std::optional<std::pair<double, double>> parseLatLng(const Value& raw, std::string& scratch) {
  if (!raw.isString()) return std::nullopt;
  const std::string_view text = raw.stringView(scratch);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto lat = parseFloatText(trimUnicodeSpace(text.substr(0, comma)));
  const auto lon = parseFloatText(trimUnicodeSpace(text.substr(comma + 1)));
  if (!lat || !lon) return std::nullopt;
  return std::pair{*lat, *lon};
}

}  // namespace

base::Result<RecordNodes> recordNodes(std::string_view payload) {
  const std::size_t end = withoutTrailingSpace(payload);
  const std::size_t start = leadingSpace(payload.substr(0, end));
  if (start == end) return base::fail(codecError(kEmptyPayloadMessage, kEmptyPayloadCode));
  // Scan from the payload's first byte when only JSON white space precedes the
  // value, so that error positions count from there.
  bool jsonSpaceOnly = true;
  for (std::size_t i = 0; i < start && jsonSpaceOnly; ++i) jsonSpaceOnly = base::json::isSpace(payload[i]);
  const std::size_t scanFrom = jsonSpaceOnly ? 0 : start;

  auto document = base::json::Document::parse(payload.substr(scanFrom, end - scanFrom));
  if (!document) return base::fail(std::move(document.error()));
  RecordNodes result{std::move(*document), {}};

  // Each turn decodes one value as a whole payload would be: a `reported`
  // value is already well-formed and never empty, so no new scan is needed.
  Value current = result.document.root();
  for (;;) {
    if (current.isArray()) {
      for (const Value element : current.elements()) {
        if (!isObjectOrNull(element)) return base::fail(base::json::wrongKind(element, "Objekt"));
        result.nodes.push_back(element);
      }
      return result;
    }
    if (!isObjectOrNull(current)) return base::fail(base::json::wrongKind(current, "Objekt"));
    if (current.isObject()) {
      const auto state = current.find("state");
      if (state && state->isObject()) {
        if (const auto reported = state->find("reported")) {
          current = *reported;
          continue;
        }
      }
    }
    result.nodes.push_back(current);
    return result;
  }
}

std::optional<Record> parseRecord(const Value& node) {
  Record record;
  std::optional<Value> ts;
  std::string keyScratch;
  std::string valueScratch;
  for (const base::json::Member member : node.members()) {
    const std::string_view key = member.key().stringView(keyScratch);
    const Value value = member.value();
    if (key == "ts") {
      ts = value;
    } else if (key == "pr") {
      record.Priority = parseIntPtr(value);
    } else if (key == "sp") {
      record.Speed = parseFloatPtr(value);
    } else if (key == "evt") {
      record.Event = parseIntPtr(value);
    } else if (key == "sat") {
      record.Sats = parseIntPtr(value);
    } else if (key == "alt") {
      record.Alt = parseFloatPtr(value);
    } else if (key == "ang") {
      record.Angle = parseFloatPtr(value);
    } else if (key == "latlng") {
      const auto position = parseLatLng(value, valueScratch);
      record.Lat = position ? std::optional(position->first) : std::nullopt;
      record.Lon = position ? std::optional(position->second) : std::nullopt;
    } else {
      record.IO.insert_or_assign(std::string(key), rawToString(value));
    }
  }
  if (!ts) return std::nullopt;
  const auto time = parseTimestamp(*ts);
  if (!time) return std::nullopt;
  record.TS = *time;
  return record;
}

base::Result<std::int64_t> parseTimestamp(const Value& raw) {
  switch (raw.kind()) {
    case Kind::null: return 0;
    case Kind::number:
      if (raw.isInteger()) {
        if (const auto v = raw.int64()) return *v;
        return parseIntText(raw.raw());  // its out-of-range error
      }
      break;
    case Kind::string: {
      std::string scratch;
      return parseIntText(raw.stringView(scratch));
    }
    default: break;
  }
  return base::fail("ts hat unbekanntes Format");
}

std::optional<double> parseFloatPtr(const Value& raw) {
  switch (raw.kind()) {
    case Kind::null: return 0.0;
    case Kind::number: return raw.number();
    case Kind::string: {
      std::string scratch;
      return parseFloatText(raw.stringView(scratch));
    }
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> parseIntPtr(const Value& raw) {
  switch (raw.kind()) {
    case Kind::null: return 0;
    case Kind::number: return raw.int64();
    case Kind::string: {
      std::string scratch;
      const auto v = parseIntText(raw.stringView(scratch));
      if (!v) return std::nullopt;
      return *v;
    }
    default: return std::nullopt;
  }
}

std::string rawToString(const Value& raw) {
  switch (raw.kind()) {
    case Kind::null: return {};
    case Kind::string: return raw.string();
    default: return std::string(raw.raw());
  }
}

base::Result<std::vector<Record>> parseCodecJSON(std::string_view payload) {
  auto nodes = recordNodes(payload);
  if (!nodes) return base::fail(std::move(nodes.error()));
  std::vector<Record> records;
  records.reserve(nodes->nodes.size());
  for (const Value& node : nodes->nodes)
    if (auto record = parseRecord(node)) records.push_back(std::move(*record));
  if (records.empty()) return base::fail(codecError(kNoRecordsMessage, kNoRecordsCode));
  return records;
}

}  // namespace rovelog
