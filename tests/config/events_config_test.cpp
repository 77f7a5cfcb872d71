// The events section: read when present, checked, and never written by
// init-config.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

TEST(EventsConfig, AbsentSwitchesTheSettingsOff) {
  Config c;
  ASSERT_TRUE(rovelog::decodeConfigJSON("{}", c));
  EXPECT_EQ(c.Events.OverspeedKmh, 0);
  // The only one of these settings whose default is not zero or empty. The 10 seconds stand ready
  // for a file that sets nothing but a speed.
  EXPECT_EQ(c.Events.OverspeedSeconds, 10);
  EXPECT_EQ(c.Events.LowVoltage, 0);
  EXPECT_EQ(c.Events.OfflineMinutes, 0);
  EXPECT_EQ(c.Events.Geofences, "");
}

TEST(EventsConfig, Decoded) {
  struct Case {
    const char* json;
    double kmh;
    std::int64_t seconds;
    double volts;
    std::int64_t minutes;
    const char* geofences;
  };
  // The speed and the voltage are floating-point numbers, so 92.5 and 1e2 are accepted, the latter
  // as 100. An explicit 0 for overspeedSeconds replaces the default 10, whereas a null section or
  // a missing key keeps it.
  const Case cases[] = {
      {R"({"events":{"overspeedKmh":90,"overspeedSeconds":20,"lowVoltage":11.5,"offlineMinutes":15,)"
       R"("geofences":"zonen.geojson"}})",
       90, 20, 11.5, 15, "zonen.geojson"},
      {R"({"events":{"overspeedKmh":92.5}})", 92.5, 10, 0, 0, ""},
      {R"({"events":{"overspeedKmh":1e2}})", 100, 10, 0, 0, ""},
      {R"({"events":{"overspeedSeconds":0}})", 0, 0, 0, 0, ""},
      {R"({"events":null})", 0, 10, 0, 0, ""},
      {R"({"events":{"lowVoltage":null,"geofences":null}})", 0, 10, 0, 0, ""},
      {R"({"EVENTS":{"OfflineMinutes":5}})", 0, 10, 0, 5, ""},
  };
  for (const Case& c : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(c.json, got);
    ASSERT_TRUE(st) << c.json << ": " << st.error().message;
    // Exact comparison works for the doubles here because 90, 92.5, 100 and 11.5 have exact binary
    // forms.
    EXPECT_EQ(got.Events.OverspeedKmh, c.kmh) << c.json;
    EXPECT_EQ(got.Events.OverspeedSeconds, c.seconds) << c.json;
    EXPECT_EQ(got.Events.LowVoltage, c.volts) << c.json;
    EXPECT_EQ(got.Events.OfflineMinutes, c.minutes) << c.json;
    EXPECT_EQ(got.Events.Geofences, c.geofences) << c.json;
  }
}

TEST(EventsConfig, WrongKinds) {
  // The message names the full path and both kinds. 1e400 is valid JSON but exceeds the largest
  // double, about 1.8e308, and is refused instead of turning into infinity. The two whole-number
  // settings do not accept 2.5 or a text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"events":{"overspeedKmh":"90"}})", "events.overspeedKmh: Zahl erwartet, aber Text gefunden"},
      {R"({"events":{"lowVoltage":true}})", "events.lowVoltage: Zahl erwartet, aber Wahrheitswert gefunden"},
      {R"({"events":{"lowVoltage":1e400}})", "events.lowVoltage: Zahl außerhalb des darstellbaren Bereichs"},
      {R"({"events":{"overspeedSeconds":2.5}})",
       "events.overspeedSeconds: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"},
      {R"({"events":{"offlineMinutes":"15"}})", "events.offlineMinutes: ganze Zahl erwartet, aber Text gefunden"},
      {R"({"events":{"geofences":["a"]}})", "events.geofences: Text erwartet, aber Liste gefunden"},
      {R"({"events":[]})", "events: Objekt erwartet, aber Liste gefunden"},
  };
  for (const auto& [json, message] : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().message, message);
  }
}

TEST(EventsConfig, Validated) {
  // NaN compares false with everything, so a check of the form "below 0 or above 1000" would let
  // it pass. The rule has to refuse it all the same.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Takes a double for all four settings so that they fit one table; the two integer settings
    // cast it. Even 1e18 fits into 64 bits, so the cast is well defined. The lambdas capture
    // nothing and therefore convert to a plain function pointer.
    void (*set)(Config&, double);
    std::vector<double> good;
    std::vector<double> bad;
    const char* message;
  };
  // Both ends of each range are accepted: 0 and 86400 seconds pass, -1 and 86401 do not.
  const Case cases[] = {
      {"overspeedKmh", [](Config& c, double v) { c.Events.OverspeedKmh = v; }, {0, 0.5, 90, 1000},
       {-1, 1000.5, nan, INFINITY}, "events.overspeedKmh muss zwischen 0 und 1000 liegen"},
      {"lowVoltage", [](Config& c, double v) { c.Events.LowVoltage = v; }, {0, 11.5, 100}, {-0.1, 101, nan},
       "events.lowVoltage muss zwischen 0 und 100 liegen"},
      {"overspeedSeconds", [](Config& c, double v) { c.Events.OverspeedSeconds = static_cast<std::int64_t>(v); },
       {0, 1, 86400}, {-1, 86401, 1e18}, "events.overspeedSeconds muss zwischen 0 und 86400 liegen"},
      {"offlineMinutes", [](Config& c, double v) { c.Events.OfflineMinutes = static_cast<std::int64_t>(v); },
       {0, 1, 10080}, {-1, 10081, -1e18}, "events.offlineMinutes muss zwischen 0 und 10080 liegen"},
  };
  for (const Case& c : cases) {
    for (const double v : c.good) {
      Config cfg;
      cfg.Dongle.Password = "geheim";
      c.set(cfg, v);
      EXPECT_TRUE(rovelog::validate(cfg)) << c.name << " " << v;
    }
    for (const double v : c.bad) {
      // A fresh Config for each value, so the setting under test is the only one that can be
      // refused.
      Config cfg;
      cfg.Dongle.Password = "geheim";
      c.set(cfg, v);
      const auto st = rovelog::validate(cfg);
      ASSERT_FALSE(st) << c.name << " " << v;
      EXPECT_EQ(st.error().message, c.message);
    }
  }
}

// The example file stays as it was: the settings are documented, not written.
TEST(EventsConfig, NotWrittenByTheExampleFile) {
  Config c;
  // Each value differs from its default, the 30 seconds from 10 for example, so any of them in the
  // output would make the texts unequal.
  c.Events.OverspeedKmh = 90;
  c.Events.OverspeedSeconds = 30;
  c.Events.LowVoltage = 11;
  c.Events.OfflineMinutes = 15;
  c.Events.Geofences = "zonen.geojson";
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
