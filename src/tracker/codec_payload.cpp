#include "tracker/codec_payload.hpp"

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "tracker/codec.hpp"

namespace rovelog {
namespace {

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

}  // namespace

base::Error codecError(std::string_view message, int code) {
  return base::Error(std::string(message), std::string(kCodecErrorDomain), code);
}

std::size_t leadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const base::UTF8Char c = base::decodeUTF8(s, i);
    if (!c.valid || !isUnicodeSpace(c.cp)) break;
    i += c.len;
  }
  return i;
}

std::size_t withoutTrailingSpace(std::string_view s) {
  constexpr std::size_t kMaxUTF8Length = 4;
  std::size_t end = s.size();
  while (end > 0) {
    // Find the start of the last character: step back over continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < kMaxUTF8Length && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const base::UTF8Char c = base::decodeUTF8(s, start);
    if (!c.valid || start + c.len != end || !isUnicodeSpace(c.cp)) break;
    end = start;
  }
  return end;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  s = s.substr(0, withoutTrailingSpace(s));
  return s.substr(leadingSpace(s));
}

// A key whose text between the quotes is as long as the name either is the
// name or is not (escapes would make the decoded key shorter, invalid bytes
// make it differ); only a longer key with escapes needs decoding first.
std::optional<Value> lastMember(const Value& object, std::string_view name) {
  std::optional<Value> found;
  std::string scratch;
  for (const base::json::Member member : object.members()) {
    const Value key = member.key();
    const std::string_view raw = key.raw();
    const std::string_view text = raw.substr(1, raw.size() - 2);
    if (text.size() < name.size()) continue;
    if (text.size() == name.size() ? text == name : key.stringView(scratch) == name) found = member.value();
  }
  return found;
}

base::Result<base::json::Document> scanPayload(std::string_view payload) {
  const std::size_t end = withoutTrailingSpace(payload);
  const std::size_t start = leadingSpace(payload.substr(0, end));
  if (start == end) return base::fail(codecError(kEmptyPayloadMessage, kEmptyPayloadCode));
  // Scan from the payload's first byte when only JSON white space precedes the
  // value, so that error positions count from there.
  bool jsonSpaceOnly = true;
  for (std::size_t i = 0; i < start && jsonSpaceOnly; ++i) jsonSpaceOnly = base::json::isSpace(payload[i]);
  const std::size_t scanFrom = jsonSpaceOnly ? 0 : start;
  return base::json::Document::parse(payload.substr(scanFrom, end - scanFrom));
}

std::optional<Value> reportedOf(const std::optional<Value>& state) {
  if (!state || !state->isObject()) return std::nullopt;
  return lastMember(*state, "reported");
}

base::Result<RecordNodes> recordNodes(std::string_view payload) {
  auto document = scanPayload(payload);
  if (!document) return base::fail(std::move(document.error()));
  RecordNodes result{std::move(*document), {}};
  auto visited = visitRecordNodes(
      result.document, [&](std::size_t count) { result.nodes.reserve(count); },
      [&](const Value& node) { result.nodes.push_back(node); },
      [&](const Value& object) -> std::optional<Value> {
        if (auto reported = reportedOf(lastMember(object, "state"))) return reported;
        result.nodes.push_back(object);
        return std::nullopt;
      });
  if (!visited) return base::fail(std::move(visited.error()));
  return result;
}

}  // namespace rovelog
