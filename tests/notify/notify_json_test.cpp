// The JSON of a delivery: checked by a JSON library of its own (Boost.JSON),
// as a receiver reads it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "notify/notify_json.hpp"

namespace {

namespace json = boost::json;
using rovelog::RecordFields;

RecordFields fix() {
  RecordFields f;
  f.TS = 1'799'049'600'123;  // 2027-01-04T08:00:00.123Z
  f.Lat = 52.5;
  f.Lon = 13.25;
  f.Speed = 48;
  f.Angle = 90;
  return f;
}

TEST(NotifyJSON, RecordObject) {
  const std::map<std::string, std::string> io = {
      {"239", "1"}, {"66", "12.5"}, {"note", "\"a \\\"b\\\"\""}, {"raw", "not json"}, {"bad", "\"\xff\""}};
  const auto text = rovelog::notify::recordJSON(17, "356307042441013", "Transporter \"3\"", fix(), io);
  const json::object o = json::parse(text).as_object();
  EXPECT_EQ(o.at("id"), "record-17");
  EXPECT_EQ(o.at("type"), "position");
  EXPECT_EQ(o.at("imei"), "356307042441013");
  EXPECT_EQ(o.at("name"), "Transporter \"3\"");
  EXPECT_EQ(o.at("ts"), "2027-01-04T08:00:00.123Z");
  const json::object& p = o.at("position").as_object();
  EXPECT_EQ(p.at("lat").as_double(), 52.5);
  EXPECT_EQ(p.at("lon").as_double(), 13.25);
  EXPECT_EQ(p.at("speed").to_number<double>(), 48);
  EXPECT_TRUE(p.at("alt").is_null());  // not sent
  const json::object& d = o.at("details").as_object();
  EXPECT_EQ(d.at("239").to_number<int>(), 1);
  EXPECT_EQ(d.at("66").as_double(), 12.5);
  EXPECT_EQ(d.at("note"), "a \"b\"");
  EXPECT_EQ(d.at("raw"), "not json");       // no JSON value: carried as text
  EXPECT_TRUE(d.at("bad").is_string());     // invalid UTF-8 never reaches the body raw
}

TEST(NotifyJSON, NoFixAndNoName) {
  RecordFields zero = fix();
  zero.Lat = 0;
  zero.Lon = 0;
  RecordFields none;
  for (const RecordFields& f : {zero, none}) {
    const json::object o = json::parse(rovelog::notify::recordJSON(1, "x", "", f, {})).as_object();
    EXPECT_TRUE(o.at("position").is_null());
    EXPECT_TRUE(o.at("name").is_null());
    EXPECT_TRUE(o.at("details").as_object().empty());
  }
}

TEST(NotifyJSON, EventObject) {
  rovelog::StoredEvent event;
  event.id = 9;
  event.imei = "356307042441013";
  event.recordID = 17;
  event.ts = 1'799'049'600'000;
  event.type = "geofence_enter";
  event.details = R"({"zone":"Hof"})";
  const RecordFields at = fix();
  json::object o = json::parse(rovelog::notify::eventJSON(event, "Lkw", &at)).as_object();
  EXPECT_EQ(o.at("id"), "event-9");
  EXPECT_EQ(o.at("type"), "geofence_enter");
  EXPECT_EQ(o.at("ts"), "2027-01-04T08:00:00.000Z");
  EXPECT_EQ(o.at("position").as_object().at("lat").as_double(), 52.5);
  EXPECT_EQ(o.at("details").as_object().at("zone"), "Hof");

  event.details = "kaputt";
  o = json::parse(rovelog::notify::eventJSON(event, "", nullptr)).as_object();
  EXPECT_TRUE(o.at("position").is_null());
  EXPECT_TRUE(o.at("details").as_object().empty());
}

}  // namespace
