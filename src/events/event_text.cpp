/*
 * Turns a stored event's details JSON into a short German phrase chosen by the event's type.
 * detailsInWords resolves the type key, parses the text and passes the root object to inWords
 * through a Reader, whose getters give nullopt when a member is absent or unusable. inWords gives
 * up with nullopt at the first member it cannot do without, and detailsInWords then falls back to
 * the text it was given.
 */
#include "events/event_text.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "base/number_text.hpp"
#include "events/event.hpp"

namespace rovelog::events {
namespace {

namespace json = base::json;

constexpr std::int64_t kMsPerSecond = 1000;

// Whole numbers without a fraction, others with one decimal.
std::string numberText(double v) {
  // Rounding comes first so that the choice of decimals is made on the value shown: 99.96 becomes
  // 100 and prints without a fraction, 10.84 becomes 10.8 and keeps one decimal.
  const double rounded = std::round(v * 10) / 10;
  return base::fixedDecimals(rounded, rounded == std::trunc(rounded) ? 0 : 1);
}

std::optional<std::string> timeText(std::int64_t unixMs) {
  return base::localDateTimeText(base::floorDiv(unixMs, kMsPerSecond));
}

class Reader {
 public:
  explicit Reader(const json::Value& object) : object_(object) {}
  std::optional<double> number(std::string_view key) const {
    const auto v = object_.find(key);
    return v ? v->number() : std::nullopt;
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    const auto v = object_.find(key);
    return v ? v->int64() : std::nullopt;
  }
  std::optional<std::string> text(std::string_view key) const {
    const auto v = object_.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->string();
  }

 private:
  // Held by reference, so the object must outlive the reader; detailsInWords keeps it in a named
  // local for the call.
  const json::Value& object_;
};

// nullopt where the details are not what the type writes.
std::optional<std::string> inWords(EventType type, const Reader& r) {
  switch (type) {
    case EventType::GeofenceEnter:
    case EventType::GeofenceExit: {
      const auto zone = r.text("zone");
      if (!zone) return std::nullopt;
      return "Zone „" + *zone + "“";
    }
    case EventType::Overspeed: {
      const auto max = r.number("maxSpeed");
      const auto duration = r.number("durationS");
      const auto start = r.integer("start");
      if (!max || !duration || !start) return std::nullopt;
      const auto since = timeText(*start);
      if (!since) return std::nullopt;
      return "höchstens " + numberText(*max) + " km/h, " + numberText(*duration) + " s lang ab " + *since;
    }
    case EventType::PowerCut: {
      const auto reason = r.text("reason");
      if (!reason || (*reason != "unplug" && *reason != "lowVoltage")) return std::nullopt;
      std::string words = *reason == "unplug" ? "abgesteckt" : "Unterspannung";
      // The voltage is optional: without it the reason stands alone, whereas an unknown reason
      // rejects the details as a whole.
      if (const auto volts = r.number("voltage")) words += ", " + numberText(*volts) + " V";
      return words;
    }
    case EventType::Crash: {
      const auto value = r.number("value");
      if (!value) return std::nullopt;
      return "Wert " + numberText(*value);
    }
    case EventType::Offline:
    case EventType::Online: {
      const auto last = r.integer("lastMessage");
      if (!last) return std::nullopt;
      const auto at = timeText(*last);
      if (!at) return std::nullopt;
      return (type == EventType::Offline ? "letzte Nachricht " : "letzte Nachricht davor ") + *at;
    }
    case EventType::IgnitionOn:
    case EventType::IgnitionOff:
    case EventType::TripStart:
    case EventType::TripEnd:
    case EventType::Towing:
    // An empty string is an answer, unlike nullopt: value_or keeps it, so these types show nothing
    // instead of their raw text.
    case EventType::Jamming: return std::string();
  }
  return std::nullopt;
}

}  // namespace

std::string detailsInWords(std::string_view typeKey, std::string_view details) {
  // The fallback for each failure below. The match is exact: "{}" becomes nothing even for an
  // unknown type, but "{ }" stays as it is.
  const std::string asText = details == "{}" ? std::string() : std::string(details);
  const auto type = eventTypeOfKey(typeKey);
  if (!type) return asText;
  auto doc = json::Document::parse(details);
  if (!doc || !doc->root().isObject()) return asText;
  const json::Value root = doc->root();
  return inWords(*type, Reader(root)).value_or(asText);
}

}  // namespace rovelog::events
