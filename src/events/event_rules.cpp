/*
 * Compares each new record of a device with the remembered state, appends the events this causes
 * and advances the state. A record first ends a silence, then is dropped if late or already seen,
 * and otherwise passes through trips, overspeed, ignition, zones, power, towing, jamming and
 * crash. Each step compares with the old state before overwriting it, so the order within a step
 * matters. The emitter collects the events and sorts them by time at the end. The silence check
 * runs by the clock and shares only the offline flag and the last times with the record path.
 */
#include "events/event_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/json_write.hpp"

namespace rovelog::events {

namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr double kMillivoltsPerVolt = 1000;

// The details object, member by member.
class Details {
 public:
  Details& number(std::string_view key, double value) {
    open(key);
    // JSON has no NaN or infinity, so null stands in for them.
    if (!std::isfinite(value)) {
      text_ += "null";
      return *this;
    }
    char buffer[32];
    // to_chars writes the shortest text that reads back as the same double, which fits the 32
    // characters.
    text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return *this;
  }
  Details& integer(std::string_view key, std::int64_t value) {
    open(key);
    text_ += std::to_string(value);
    return *this;
  }
  Details& text(std::string_view key, std::string_view value) {
    open(key);
    base::json::appendString(text_, value);
    return *this;
  }
  std::string done() {
    text_ += '}';
    // Moves the text out, so the object must not be used afterwards.
    return std::move(text_);
  }

 private:
  void open(std::string_view key) {
    // A length of 1 means that only the opening brace is there, so no comma is due yet.
    text_ += text_.size() == 1 ? "" : ",";
    base::json::appendString(text_, key);
    text_ += ':';
  }
  std::string text_ = "{";
};

class Emitter {
 public:
  // Remembers where this record's events begin, so that finish() leaves events already in the
  // vector alone.
  Emitter(std::string_view imei, std::vector<Event>& out) : imei_(imei), out_(out), first_(out.size()) {}
  void add(EventType type, std::int64_t ts, std::string details = "{}") {
    out_.push_back(Event{type, std::string(imei_), ts, std::move(details)});
  }
  // Events of one record in device time order; equal times keep the order
  // they were added in. A record causes a handful at most, so an insertion
  // sort does (and, unlike std::stable_sort, needs no temporary buffer).
  void finish() {
    for (std::size_t i = first_ + 1; i < out_.size(); ++i) {
      // The strict comparison keeps equal times in their order. With times 100, 50, 100 the second
      // event moves to the front and the other two stay as they were.
      for (std::size_t j = i; j > first_ && out_[j].ts < out_[j - 1].ts; --j) std::swap(out_[j], out_[j - 1]);
    }
  }

 private:
  std::string_view imei_;
  std::vector<Event>& out_;
  std::size_t first_;
};

bool isOne(const std::optional<double>& v) { return v && *v == 1; }

std::int64_t saturatedMs(std::int64_t count, std::int64_t unitMs) {
  // Divides instead of multiplying, so the test itself cannot overflow; a huge setting becomes the
  // largest time span. Callers pass counts above 0 only.
  if (count > std::numeric_limits<std::int64_t>::max() / unitMs) return std::numeric_limits<std::int64_t>::max();
  return count * unitMs;
}

bool overspeedOn(const EventSettings& s) { return s.overspeedKmh > 0 && s.overspeedSeconds > 0; }

// Only a record with a fix above the limit starts or extends an episode;
// one with a fix at or below the limit ends it.
bool aboveLimit(const EventRecord& r, const EventSettings& s) {
  return r.point.drawable && r.speed && *r.speed > s.overspeedKmh;
}

bool belowVoltage(const EventRecord& r, const EventSettings& s) {
  // The limit itself is not below: with lowVoltage 12, 11500 mV (11.5 V) counts and 12000 mV does
  // not. A record without a voltage gives false, so a caller that wants to keep the old flag must
  // test for the value first.
  return s.lowVoltage > 0 && r.voltageMV && *r.voltageMV / kMillivoltsPerVolt < s.lowVoltage;
}

// The zones at the record's position, and their keys in ascending order.
void zonesAt(const Zones& zones, const EventRecord& r, std::vector<std::uint32_t>& inside,
             std::vector<std::uint64_t>& keys) {
  zones.zonesAt(r.point.lat, r.point.lon, inside);
  keys.clear();
  for (const std::uint32_t z : inside) keys.push_back(zones.key(z));
  // Sorted because deriveEvents searches these keys by bisection and compares them as a whole with
  // the state's.
  std::sort(keys.begin(), keys.end());
}

// Scratch space of the look-ups, kept between records of a thread.
struct ZoneScratch {
  std::vector<std::uint32_t> inside;
  std::vector<std::uint64_t> keys;
};
// The next look-up on the same thread overwrites the contents, so whatever must last is copied
// into the state.
ZoneScratch& zoneScratch() {
  thread_local ZoneScratch scratch;
  return scratch;
}

bool knownPrint(const DeviceEventState& s, std::uint64_t print) {
  return std::find(s.newestPrints.begin(), s.newestPrints.begin() + s.prints, print) !=
         s.newestPrints.begin() + s.prints;
}

void rememberPrint(DeviceEventState& s, const EventRecord& r) {
  // Must run before the caller sets seen: a first record is then taken even if its time is below
  // the initial newestTs of 0. A later time discards the prints of the previous one.
  if (!s.seen || r.ts > s.newestTs) {
    s.newestTs = r.ts;
    s.prints = 0;
  }
  if (s.prints < kSameTimePrints) {
    s.newestPrints[s.prints++] = r.fingerprint;
    return;
  }
  // The oldest of them gives way.
  std::shift_left(s.newestPrints.begin(), s.newestPrints.end(), 1);
  s.newestPrints.back() = r.fingerprint;
}

void endEpisode(DeviceEventState& s, const EventSettings& settings, Emitter& emit) {
  s.overspeeding = false;
  // Measured between the first and last record above the limit, not up to the record that ended
  // the episode. With 10 s required, records at 0 and 12000 ms give an event with durationS 12;
  // records at 0 and 8000 ms end without one.
  const std::int64_t duration = elapsedMs(s.overFirstTs, s.overLastTs);
  if (duration < saturatedMs(settings.overspeedSeconds, kMsPerSecond)) return;
  emit.add(EventType::Overspeed, s.overLastTs,
           Details()
               .number("maxSpeed", s.overMaxSpeed)
               .number("durationS", static_cast<double>(duration) / kMsPerSecond)
               .integer("start", s.overFirstTs)
               .done());
}

void overspeed(DeviceEventState& s, const EventRecord& r, const EventSettings& settings, Emitter& emit) {
  if (!overspeedOn(settings)) {
    // Switching the rule off drops a running episode without an event.
    s.overspeeding = false;
    return;
  }
  // A record without a fix or speed neither extends nor ends an episode, and as overLastTs stays
  // put, it does not bridge a gap either.
  if (!r.point.drawable || !r.speed) return;
  // Comes before the limit test, so that after a gap a record above the limit closes the old
  // episode and starts a new one in the same call.
  if (s.overspeeding && elapsedMs(s.overLastTs, r.ts) > settings.trips.maxGapMs) endEpisode(s, settings, emit);
  if (!aboveLimit(r, settings)) {
    if (s.overspeeding) endEpisode(s, settings, emit);
    return;
  }
  if (!s.overspeeding) {
    s.overspeeding = true;
    s.overFirstTs = r.ts;
    s.overMaxSpeed = *r.speed;
  }
  s.overLastTs = r.ts;
  s.overMaxSpeed = std::max(s.overMaxSpeed, *r.speed);
}

}  // namespace

DeviceEventState fromNewestRecord(const EventRecord& newest, std::int64_t receivedMs, const EventSettings& settings) {
  DeviceEventState s;
  rememberPrint(s, newest);
  s.seen = true;
  s.lastReceivedMs = receivedMs;
  // Any other value leaves the ignition at -1, from which the next record causes no ignition
  // event.
  if (newest.ignition && (*newest.ignition == 0 || *newest.ignition == 1))
    s.ignition = static_cast<std::int8_t>(*newest.ignition);
  s.unplugged = isOne(newest.unplug);
  s.towing = isOne(newest.towing);
  s.jamming = isOne(newest.jamming);
  s.lowVoltage = belowVoltage(newest, settings);
  if (overspeedOn(settings) && aboveLimit(newest, settings)) {
    s.overspeeding = true;
    s.overFirstTs = s.overLastTs = newest.ts;
    s.overMaxSpeed = *newest.speed;
  }
  // Needs the ignition set above; an unknown one counts as not off.
  s.trips = TripTracker::fromNewest(newest.point, s.ignition == 0);
  // Filling the keys here keeps a device already inside a zone from entering it again at its next
  // record.
  if (settings.zones && newest.point.drawable) zonesAt(*settings.zones, newest, zoneScratch().inside, s.zoneKeys);
  return s;
}

DeviceEventState fromNewestRecord(const Record& newest, std::int64_t receivedMs, const EventSettings& settings) {
  return fromNewestRecord(eventRecordOf(newest), receivedMs, settings);
}

void deriveEvents(DeviceEventState& s, std::string_view imei, const EventRecord& r, std::int64_t receivedMs,
                  const EventSettings& settings, std::vector<Event>& out) {
  Emitter emit(imei, out);
  // Any message ends a silence, whatever record it carries.
  if (s.offline) {
    s.offline = false;
    // Reads the time of the previous message, so it has to come before lastReceivedMs is replaced
    // below.
    emit.add(EventType::Online, r.ts, Details().integer("lastMessage", s.lastReceivedMs).done());
  }
  s.lastReceivedMs = receivedMs;
  // A late record has nothing to be compared with, and a resend has been
  // seen: neither causes a change event nor changes the state. A crash is no
  // change: a late record that was not stored before still reports it.
  if (s.seen && (r.ts < s.newestTs || (r.ts == s.newestTs && knownPrint(s, r.fingerprint)))) {
    if (r.lateButNew && r.ts < s.newestTs && r.crash && *r.crash != 0)
      emit.add(EventType::Crash, r.ts, Details().number("value", *r.crash).done());
    emit.finish();
    return;
  }
  // Taken before seen is set; false for a device's first record, which fills the state without
  // change events.
  const bool compare = s.seen;
  rememberPrint(s, r);
  s.seen = true;

  // Marks may carry times earlier than this record's, which is why finish() has to sort.
  const TripMarks marks = s.trips.advance(r.point, settings.trips);
  for (int i = 0; i < marks.count; ++i)
    emit.add(marks.marks[i].start ? EventType::TripStart : EventType::TripEnd, marks.marks[i].ts);

  overspeed(s, r, settings, emit);

  std::int8_t ignition = s.ignition;
  if (r.ignition && (*r.ignition == 0 || *r.ignition == 1)) ignition = static_cast<std::int8_t>(*r.ignition);
  // A change needs a known earlier value: from -1 to 1 only the state is filled.
  const bool ignitionChanged = compare && s.ignition >= 0 && ignition != s.ignition;
  s.ignition = ignition;
  if (ignitionChanged && ignition == 0) emit.add(EventType::IgnitionOff, r.ts);

  // Zones: exits before ignition on, entries after it. A zone that is no
  // longer in the file ends without an event.
  const Zones* zones = settings.zones && r.point.drawable ? settings.zones.get() : nullptr;
  auto& [inside, keys] = zoneScratch();
  if (zones) zonesAt(*zones, r, inside, keys);
  if (zones && compare) {
    for (const std::uint64_t key : s.zoneKeys) {
      if (std::binary_search(keys.begin(), keys.end(), key)) continue;
      if (const std::int64_t zone = zones->findKey(key); zone >= 0)
        emit.add(EventType::GeofenceExit, r.ts,
                 Details().text("zone", zones->name(static_cast<std::uint32_t>(zone))).done());
    }
  }
  if (ignitionChanged && ignition == 1) emit.add(EventType::IgnitionOn, r.ts);
  if (zones && compare) {
    for (const std::uint32_t zone : inside)
      if (!std::binary_search(s.zoneKeys.begin(), s.zoneKeys.end(), zones->key(zone)))
        emit.add(EventType::GeofenceEnter, r.ts, Details().text("zone", zones->name(zone)).done());
  }
  // Only after both comparisons, which need the old keys. Copied, not moved, so that the scratch
  // space keeps its memory.
  if (zones && keys != s.zoneKeys) s.zoneKeys = keys;

  // A value the record does not send keeps its old flag, so a pause in sending is not followed by
  // a second event.
  const bool unplugged = r.unplug ? isOne(r.unplug) : s.unplugged;
  const bool low = settings.lowVoltage > 0 && (r.voltageMV ? belowVoltage(r, settings) : s.lowVoltage);
  // Fires when either flag rises. From 13000 to 11500 mV with lowVoltage 12 the reason is
  // lowVoltage and the voltage 11.5; a tracker already unplugged can still report a later voltage
  // drop.
  if (compare && ((unplugged && !s.unplugged) || (low && !s.lowVoltage))) {
    Details details;
    details.text("reason", unplugged && !s.unplugged ? "unplug" : "lowVoltage");
    if (r.voltageMV) details.number("voltage", *r.voltageMV / kMillivoltsPerVolt);
    emit.add(EventType::PowerCut, r.ts, details.done());
  }
  s.unplugged = unplugged;
  s.lowVoltage = low;

  const bool towing = r.towing ? isOne(r.towing) : s.towing;
  if (compare && towing && !s.towing) emit.add(EventType::Towing, r.ts);
  s.towing = towing;
  const bool jamming = r.jamming ? isOne(r.jamming) : s.jamming;
  if (compare && jamming && !s.jamming) emit.add(EventType::Jamming, r.ts);
  s.jamming = jamming;

  // No flag is kept for crashes, so each new record with a non-zero value reports one.
  if (r.crash && *r.crash != 0) emit.add(EventType::Crash, r.ts, Details().number("value", *r.crash).done());
  emit.finish();
}

std::vector<Event> deriveEvents(DeviceEventState& state, std::string_view imei, const Record& record,
                                std::int64_t receivedMs, const EventSettings& settings) {
  std::vector<Event> out;
  deriveEvents(state, imei, eventRecordOf(record), receivedMs, settings, out);
  return out;
}

void checkSilence(DeviceEventState& s, std::string_view imei, std::int64_t nowMs, const EventSettings& settings,
                  std::vector<Event>& out) {
  if (settings.offlineMinutes <= 0 || !s.seen || s.offline) return;
  const std::int64_t limit = saturatedMs(settings.offlineMinutes, kMsPerMinute);
  if (elapsedMs(s.lastReceivedMs, nowMs) < limit) return;
  // Keeps later calls silent until deriveEvents clears the flag with the next message.
  s.offline = true;
  std::int64_t at = 0;
  // Normally the stamp is the moment the limit was reached, not the time of this call: last
  // message at 1000000 ms and 10 minutes give 1600000, even if nowMs is 1630000. If the sum does
  // not fit, nowMs is used instead.
  if (__builtin_add_overflow(s.lastReceivedMs, limit, &at)) at = nowMs;
  out.push_back(Event{EventType::Offline, std::string(imei), at,
                      Details().integer("lastMessage", s.lastReceivedMs).integer("lastRecordTs", s.newestTs).done()});
}

}  // namespace rovelog::events
