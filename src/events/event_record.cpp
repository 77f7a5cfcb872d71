/*
 * Reduces a tracker record, stored or freshly decoded, to the values the event rules compare. Both
 * entry points take the fixed fields first and then walk the IO items once, feeding each item to
 * the fingerprint and picking out the few keys the rules read. The decoded form is first put into
 * the stored texts, so that both paths hash the same bytes. Fixed fields must come before IO,
 * because an ignition item may still turn a moving point into a standing one.
 */
#include "events/event_record.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "tracker/position_fix.hpp"

namespace rovelog::events {

namespace {

// FNV-1a, 64 bits: stable across runs and builds, unlike std::hash.
class Fingerprint {
 public:
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= kPrime;
    }
  }
  void add(std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
      hash_ ^= (word >> (8 * i)) & 0xFF;
      hash_ *= kPrime;
    }
  }
  void add(const std::optional<double>& v) {
    // The presence word comes first, so an absent value and a present 0 give different prints.
    add(std::uint64_t{v.has_value()});
    if (v) add(std::bit_cast<std::uint64_t>(*v == 0 ? 0.0 : *v));  // -0 and 0 alike
  }
  void add(const std::optional<std::int64_t>& v) {
    add(std::uint64_t{v.has_value()});
    if (v) add(static_cast<std::uint64_t>(*v));
  }
  void addFields(const RecordFields& f) {
    add(static_cast<std::uint64_t>(f.TS));
    add(f.Lat);
    add(f.Lon);
    add(f.Alt);
    add(f.Angle);
    add(f.Speed);
    add(f.Sats);
    add(f.Event);
    add(f.Priority);
  }
  // Key and value, each closed by a zero byte, which neither text can hold
  // in a way that would make two different pairs print alike.
  void addIO(std::string_view key, std::string_view value) {
    add(key);
    add(std::string_view("\0", 1));
    add(value);
    add(std::string_view("\0", 1));
  }
  std::uint64_t value() const { return hash_; }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The whole text must be one finite number: "12" gives 12, while "", "12x" and "inf" give nothing.
std::optional<double> numberOf(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The route's rules for one record (trips/route.cpp): a position a map can
// show, and standing (speed 0, or the ignition's text "0").
bool drawable(const RecordFields& r) {
  // The dereferences below rely on this test: only a Fix may go on, and it has to mean that both
  // coordinates are present.
  if (positionState(r.Lat, r.Lon) != PositionState::Fix) return false;
  return std::isfinite(*r.Lat) && std::isfinite(*r.Lon) && std::abs(*r.Lat) <= 90 && std::abs(*r.Lon) <= 180;
}

EventRecord fromFields(const RecordFields& f) {
  EventRecord out;
  out.ts = f.TS;
  out.point.ts = f.TS;
  out.point.drawable = drawable(f);
  if (out.point.drawable) {
    out.point.lat = *f.Lat;
    out.point.lon = *f.Lon;
  }
  // The route point marks a missing speed with NaN, whereas out.speed stays empty for a missing or
  // non-finite one, so the rules can compare it without a further test.
  out.point.speed = f.Speed ? *f.Speed : std::nan("");
  if (f.Speed && std::isfinite(*f.Speed)) out.speed = *f.Speed;
  out.point.standing = f.Speed && *f.Speed == 0;
  return out;
}

void takeIO(EventRecord& out, std::string_view key, std::string_view text, std::optional<double> number) {
  if (key == kIgnitionKey) {
    out.ignition = number;
    // This goes by the text, not the number: "0.0" sets the ignition to 0 but does not make the
    // point standing. The flag is only ever raised here, so a speed of 0 keeps its effect.
    if (text == "0") out.point.standing = true;
  } else if (key == kVoltageKey) {
    out.voltageMV = number;
  } else if (key == kUnplugKey) {
    out.unplug = number;
  } else if (key == kTowingKey) {
    out.towing = number;
  } else if (key == kCrashKey) {
    out.crash = number;
  } else if (key == kJammingKey) {
    out.jamming = number;
  }
}

// Must name the same keys as takeIO; a key missing here never reaches it.
bool readKey(std::string_view key) {
  return key == kIgnitionKey || key == kVoltageKey || key == kUnplugKey || key == kTowingKey || key == kCrashKey ||
         key == kJammingKey;
}

}  // namespace

EventRecord eventRecordOf(const Record& record) {
  EventRecord out = fromFields(record);
  Fingerprint print;
  print.addFields(record);
  for (const auto& [key, value] : record.IO) {
    // Items enter the print in the order they are visited, and unread keys count too, so a change
    // in any IO value makes a different record.
    print.addIO(key, value);
    if (readKey(key)) takeIO(out, key, value, numberOf(value));
  }
  out.fingerprint = print.value();
  return out;
}

EventRecord eventRecordOf(const DecodedRecordView& record) {
  EventRecord out = fromFields(record.fields);
  Fingerprint print;
  print.addFields(record.fields);
  // The stored texts of key and value, as a Record read from the store holds them.
  std::string key;
  std::string value;
  for (const IOItem& item : record.io) {
    key.clear();
    value.clear();
    appendIOKeyText(key, item);
    appendIOValueText(value, item);
    print.addIO(key, value);
    if (!readKey(key)) continue;
    // Integers are converted directly, without parsing the text again. An item of another kind
    // leaves the number empty, which the rules treat as not sent.
    std::optional<double> number;
    if (item.kind == IOItem::Kind::Signed) {
      number = static_cast<double>(item.signedValue());
    } else if (item.kind == IOItem::Kind::Unsigned) {
      number = static_cast<double>(item.number);
    } else if (item.kind == IOItem::Kind::Text) {
      number = numberOf(item.text);
    }
    takeIO(out, key, value, number);
  }
  out.fingerprint = print.value();
  return out;
}

}  // namespace rovelog::events
