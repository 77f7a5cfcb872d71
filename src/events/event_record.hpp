#pragma once

// What the event rules read of one tracker record: its time, the route's
// view of it, the few IO values that cause events, and a fingerprint of its
// whole content that tells a resent record from a new one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tracker/decoded_records.hpp"
#include "tracker/record.hpp"
#include "trips/route.hpp"

namespace rovelog::events {

// The IO keys the rules read (AVL ids, see data/avl-ids.csv).
inline constexpr std::string_view kIgnitionKey = "239";  // 0 off, 1 on
inline constexpr std::string_view kVoltageKey = "66";    // external supply, millivolts
inline constexpr std::string_view kUnplugKey = "252";    // 1: the tracker was unplugged
inline constexpr std::string_view kTowingKey = "246";    // 1: towing detected
inline constexpr std::string_view kCrashKey = "247";     // non-zero: a crash of that kind
inline constexpr std::string_view kJammingKey = "249";   // 1: GNSS jamming detected

struct EventRecord {
  std::int64_t ts = 0;  // device time, Unix milliseconds
  // The route's view: position (drawable), speed, standing. The same as
  // routePoint() gives for the record, so that trips here and on the map agree.
  RoutePoint point;
  std::optional<double> speed;  // km/h, finite
  // IO values that are numbers; absent when not sent or not a number.
  std::optional<double> ignition;
  std::optional<double> voltageMV;
  std::optional<double> unplug;
  std::optional<double> towing;
  std::optional<double> crash;
  std::optional<double> jamming;
  // Of every field and every IO key and value: equal records, equal prints,
  // whether read from a payload or from the store.
  std::uint64_t fingerprint = 0;
  // Set by the caller for a record older than the device's newest one that
  // the store holds no record of that device and time for: sent late, not
  // sent again, so the crash it states is reported.
  bool lateButNew = false;
};

EventRecord eventRecordOf(const Record& record);
EventRecord eventRecordOf(const DecodedRecordView& record);

}  // namespace rovelog::events
