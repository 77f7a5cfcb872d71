// The OwnTracks location of a record: parsed by a JSON library of its own
// (Boost.JSON) and checked field by field, as an OwnTracks reader takes it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "notify/owntracks.hpp"

namespace {

namespace json = boost::json;
using rovelog::RecordFields;
using IO = std::map<std::string, std::string>;

constexpr std::string_view kIMEI = "356307042441013";

RecordFields fix() {
  RecordFields f;
  f.TS = 1'799'049'600'999;  // 2027-01-04T08:00:00.999Z
  f.Lat = 52.5;
  f.Lon = 13.25;
  f.Speed = 48.6;
  f.Angle = 89.5;
  f.Alt = 33.4;
  return f;
}

struct Case {
  const char* what;
  RecordFields fields;
  IO io;
  std::string name;
  // Expected: std::nullopt for a field that must be absent.
  std::optional<std::int64_t> vel, cog, alt, batt;
  std::int64_t acc;
  std::string tid;
};

RecordFields with(RecordFields f, void (*change)(RecordFields&)) {
  change(f);
  return f;
}

TEST(OwnTracks, LocationFields) {
  const std::vector<Case> cases = {
      {"HDOP 1.2 and battery", fix(), {{"182", "12"}, {"113", "87"}}, "Transporter 3", 49, 90, 33, 87, 6, " 3"},
      {"no HDOP: the fixed estimate", fix(), {}, "Lkw 12", 49, 90, 33, std::nullopt, 10, "12"},
      {"HDOP 0: at least 1 m", fix(), {{"182", "0"}}, "", 49, 90, 33, std::nullopt, 1, "13"},
      {"HDOP 0.1 rounds to 1 m", fix(), {{"182", "1"}}, "", 49, 90, 33, std::nullopt, 1, "13"},
      {"HDOP 9.9 rounds to 50 m", fix(), {{"182", "99"}}, "", 49, 90, 33, std::nullopt, 50, "13"},
      {"HDOP that is no number", fix(), {{"182", "abc"}}, "", 49, 90, 33, std::nullopt, 10, "13"},
      {"battery out of range is left out", fix(), {{"113", "250"}}, "", 49, 90, 33, std::nullopt, 10, "13"},
      {"battery as text is left out", fix(), {{"113", "\"voll\""}}, "", 49, 90, 33, std::nullopt, 10, "13"},
      {"name with trailing blanks and umlauts", fix(), {}, "Bagger Kö ", 49, 90, 33, std::nullopt, 10, "Kö"},
      {"one-character name", fix(), {}, "X", 49, 90, 33, std::nullopt, 10, "X"},
      {"no speed, angle or altitude",
       with(fix(), [](RecordFields& f) { f.Speed.reset();
         f.Angle.reset();
         f.Alt.reset(); }), {}, "", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, 10, "13"},
      {"angle 359.6 wraps to 0, negative altitude",
       with(fix(), [](RecordFields& f) { f.Angle = 359.6;
         f.Alt = -12.5; }), {}, "", 49, 0, -13, std::nullopt, 10,
       "13"},
      {"a single 0 coordinate is a place",
       with(fix(), [](RecordFields& f) { f.Lat = 0.0; }), {}, "", 49, 90, 33, std::nullopt, 10, "13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = rovelog::notify::ownTracksJSON(kIMEI, c.name, c.fields, c.io);
    ASSERT_TRUE(text);
    const json::object o = json::parse(*text).as_object();
    EXPECT_EQ(o.at("_type"), "location");
    EXPECT_EQ(o.at("t"), "p");
    EXPECT_EQ(o.at("lat").to_number<double>(), *c.fields.Lat);
    EXPECT_EQ(o.at("lon").to_number<double>(), *c.fields.Lon);
    EXPECT_TRUE(o.at("tst").is_int64());
    EXPECT_EQ(o.at("tst").as_int64(), 1'799'049'600);  // whole seconds, rounded down
    const auto check = [&](const char* key, const std::optional<std::int64_t>& want) {
      if (!want) {
        EXPECT_FALSE(o.contains(key)) << key;
        return;
      }
      ASSERT_TRUE(o.contains(key)) << key;
      EXPECT_TRUE(o.at(key).is_int64()) << key;
      EXPECT_EQ(o.at(key).as_int64(), *want) << key;
    };
    check("vel", c.vel);
    check("cog", c.cog);
    check("alt", c.alt);
    check("batt", c.batt);
    check("acc", c.acc);
    EXPECT_EQ(o.at("tid").as_string(), c.tid);
    for (const auto& [key, value] : o) EXPECT_FALSE(value.is_null()) << key;
  }
}

TEST(OwnTracks, NoFixIsNotALocation) {
  RecordFields zero = fix();
  zero.Lat = 0.0;
  zero.Lon = 0.0;
  RecordFields missing = fix();
  missing.Lon.reset();
  for (const RecordFields& f : {zero, missing, RecordFields{}})
    EXPECT_FALSE(rovelog::notify::ownTracksJSON(kIMEI, "Lkw", f, {{"182", "12"}}));
}

TEST(OwnTracks, DeviceTimeBefore1970RoundsDown) {
  RecordFields f = fix();
  f.TS = -1'500;
  const json::object o = json::parse(*rovelog::notify::ownTracksJSON(kIMEI, "", f, {})).as_object();
  EXPECT_EQ(o.at("tst").as_int64(), -2);
}

TEST(OwnTracks, Topic) { EXPECT_EQ(rovelog::notify::ownTracksTopic(kIMEI), "owntracks/rovelog/356307042441013"); }

}  // namespace
