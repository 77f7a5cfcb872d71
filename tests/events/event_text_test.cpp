// The details of stored events in words, for each type, and what comes back
// for details that are not what their type writes.
#include "events/event_text.hpp"

#include <gtest/gtest.h>

#include "events/event.hpp"
#include "events/event_rules.hpp"
#include "support/scoped_time_zone.hpp"

namespace rovelog::events {
namespace {

// Checks the German wording of event details from two sides. A table pairs handwritten JSON texts
// with the exact words expected, including texts that do not fit their type and come back
// unchanged. A short simulated drive then feeds records through deriveEvents and checkSilence, and
// what those produce goes through detailsInWords, so a detail the rules write but the wording
// cannot read shows up here.
TEST(EventText, DetailsOfEachType) {
  // 1714557850000 ms is 10:04:10 UTC; the table's 12:04:10 holds just with Berlin's summer offset
  // of two hours.
  const testing::ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    const char* type;
    const char* details;
    const char* words;
  };
  // The numbers pin the formatting: 92.46 is rounded to 92.5, while a start ending in 999 ms still
  // shows second 10. A voltage of 0 is printed, a missing one is left out.
  const Case cases[] = {
      {"geofence_enter", R"({"zone":"Depot „Süd“"})", "Zone „Depot „Süd““"},
      {"geofence_exit", R"({"zone":"Kunde"})", "Zone „Kunde“"},
      {"overspeed", R"({"maxSpeed":100,"durationS":20,"start":1714557850000})",
       "höchstens 100 km/h, 20 s lang ab 2024-05-01 12:04:10"},
      {"overspeed", R"({"maxSpeed":92.46,"durationS":12.5,"start":1714557850999})",
       "höchstens 92.5 km/h, 12.5 s lang ab 2024-05-01 12:04:10"},
      {"power_cut", R"({"reason":"unplug","voltage":0})", "abgesteckt, 0 V"},
      {"power_cut", R"({"reason":"unplug"})", "abgesteckt"},
      {"power_cut", R"({"reason":"lowVoltage","voltage":10.8})", "Unterspannung, 10.8 V"},
      {"crash", R"({"value":2})", "Wert 2"},
      {"offline", R"({"lastMessage":1714557600000,"lastRecordTs":1714557000000})",
       "letzte Nachricht 2024-05-01 12:00:00"},
      {"online", R"({"lastMessage":1714557600000})", "letzte Nachricht davor 2024-05-01 12:00:00"},
      {"ignition_on", "{}", ""},
      {"trip_end", "{}", ""},
      // Not what the type writes: the text as it is.
      {"geofence_enter", R"({"zone":7})", R"({"zone":7})"},
      {"power_cut", R"({"reason":"anders"})", R"({"reason":"anders"})"},
      {"crash", "kein JSON", "kein JSON"},
      {"crash", "[1]", "[1]"},
      {"ignition_on", R"({"extra":1})", ""},
      {"neuer_typ", R"({"a":1})", R"({"a":1})"},
      {"neuer_typ", "{}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detailsInWords(c.type, c.details), c.words) << c.type << " " << c.details;
}

// Whatever the rules write reads as words, not as its JSON text.
TEST(EventText, EveryDetailTheRulesWriteReads) {
  EventSettings settings;
  settings.overspeedKmh = 50;
  settings.offlineMinutes = 1;
  settings.lowVoltage = 11;
  DeviceEventState state;
  std::vector<Event> all;
  // All calls share one state, so the records must be fed in time order.
  const auto feed = [&](std::int64_t ts, double speed, std::map<std::string, std::string> io) {
    Record r;
    r.TS = ts;
    r.Lat = 52.5 + static_cast<double>(ts) / 1e9;
    r.Lon = 13.4;
    r.Speed = speed;
    r.IO = std::move(io);
    for (Event& e : deriveEvents(state, "1", r, ts, settings)) all.push_back(std::move(e));
  };
  feed(1'000'000, 0, {{"239", "0"}, {"66", "12500"}});
  feed(1'010'000, 60, {{"239", "1"}});
  feed(1'030'000, 70, {{"239", "1"}});
  feed(1'040'000, 10, {{"239", "1"}, {"66", "10000"}, {"247", "1"}});
  // The last record came at 1'040'000, so this is 3'960 s of silence against a limit of one
  // minute.
  checkSilence(state, "1", 5'000'000, settings, all);
  feed(5'100'000, 0, {{"239", "0"}});
  // Without enough events the loop below would pass having checked little.
  ASSERT_GE(all.size(), 5u);
  for (const Event& e : all) {
    if (e.details == "{}") continue;
    const std::string words = detailsInWords(e.key(), e.details);
    EXPECT_FALSE(words.empty()) << e.key();
    // Details that cannot be read come back as their JSON text, so a brace gives them away.
    EXPECT_EQ(words.find('{'), std::string::npos) << e.key() << " " << e.details;
  }
}

}  // namespace
}  // namespace rovelog::events
