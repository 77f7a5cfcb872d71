/*
 * Checks how a tracker record turns into what a viewer sees: a state, a snapshot of named values
 * and a JSON object. stateOf judges the record alone, while stateAt also weighs a second time
 * against now and can answer Offline. snapshotOf has to give the same kind of RecordSnapshot from
 * stored text and from freshly decoded items, and appendRecordJSON writes that snapshot with a
 * name and a state handed to it. The tests share no state beyond the helper that builds a record.
 */
#include "live/live_event.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace rovelog::live {
namespace {

// Absent speed or ignition stays an empty optional, which the state rules treat differently from 0
// or false. Without a fix both coordinates stay unset.
RecordSnapshot at(std::optional<double> speed, std::optional<bool> ignition, bool fix = true) {
  RecordSnapshot r;
  r.id = 7;
  r.imei = "350000000000001";
  r.ts = 1765900000000;
  if (fix) {
    r.lat = 48.1;
    r.lon = 11.5;
  }
  r.speed = speed;
  r.ignition = ignition;
  return r;
}

TEST(DeviceState, FromTheRecordAlone) {
  struct Case {
    const char* what;
    RecordSnapshot record;
    std::string_view state;
  };
  // Parked needs an ignition that was sent as false; a missing one with no speed counts as
  // standing. A missing fix decides first, so speed 12 with ignition on still gives the no-fix
  // text.
  const std::vector<Case> cases = {
      {"moving", at(42.5, true), "fährt"},
      {"moving, ignition not sent", at(3, std::nullopt), "fährt"},
      {"ignition on, standing", at(0, true), "steht"},
      {"no speed, no ignition", at(std::nullopt, std::nullopt), "steht"},
      {"ignition off", at(0, false), "geparkt"},
      {"ignition off, no speed", at(std::nullopt, false), "geparkt"},
      {"no fix wins over speed", at(12, true, false), "kein GPS-Fix"},
  };
  for (const auto& c : cases) EXPECT_EQ(stateText(stateOf(c.record)), c.state) << c.what;
}

// The limit is in minutes and inclusive: with 30, an age of 1,800,000 ms is still Driving and
// 1,800,001 ms is Offline. Offline also wins over a missing fix.
TEST(DeviceState, OfflineOnlyPastTheLimit) {
  const RecordSnapshot driving = at(50, true);
  const std::int64_t now = 1765900000000;
  EXPECT_EQ(stateAt(driving, now - 30 * 60'000, now, 30), DeviceState::Driving);
  EXPECT_EQ(stateAt(driving, now - 30 * 60'000 - 1, now, 30), DeviceState::Offline);
  EXPECT_EQ(stateAt(at(0, false, false), now - 2 * 60'000, now, 1), DeviceState::Offline);
}

TEST(Snapshot, NamedValuesFromStoredText) {
  Record r;
  r.TS = 5;
  r.Lat = 48.0;  // no longitude: no fix
  r.Speed = 0;
  r.Angle = 270;
  // Stored values are text under numeric keys. Key 66 is divided by 1000, so "12850" becomes
  // 12.85, and key 239 gives the ignition.
  r.IO = {{"239", "0"}, {"66", "12850"}, {"1", "1"}};
  const auto s = snapshotOf(9, "350000000000001", r);
  EXPECT_EQ(s.id, 9);
  EXPECT_FALSE(s.hasFix());
  EXPECT_EQ(s.ignition, false);
  ASSERT_TRUE(s.voltage.has_value());
  EXPECT_DOUBLE_EQ(*s.voltage, 12.85);
  EXPECT_EQ(s.angle, 270);

  // Text that is no number leaves the field empty instead of turning into false or 0.
  r.IO = {{"239", "an"}, {"66", ""}};
  const auto odd = snapshotOf(9, "x", r);
  EXPECT_FALSE(odd.ignition.has_value());
  EXPECT_FALSE(odd.voltage.has_value());
}

TEST(Snapshot, NamedValuesFromDecodedItems) {
  DecodedRecord fields;
  fields.TS = 1;
  fields.Lat = 1.5;
  fields.Lon = 2.5;
  std::vector<IOItem> items(3);
  // An item may name its key by number (keyIsID) or by text, and carry its value either way; both
  // forms must be found.
  items[0] = IOItem{.key = {}, .text = {}, .number = 1, .id = 239, .keyIsID = true, .kind = IOItem::Kind::Unsigned};
  items[1] = IOItem{.key = "66", .text = "13000", .number = 0, .id = 0, .keyIsID = false, .kind = IOItem::Kind::Text};
  items[2] = IOItem{.key = {}, .text = {}, .number = 99, .id = 240, .keyIsID = true, .kind = IOItem::Kind::Unsigned};
  const auto s = snapshotOf(3, "350000000000001", DecodedRecordView{fields, items});
  EXPECT_TRUE(s.hasFix());
  EXPECT_EQ(s.ignition, true);
  ASSERT_TRUE(s.voltage.has_value());
  EXPECT_DOUBLE_EQ(*s.voltage, 13.0);
}

TEST(RecordJSON, FieldsNullsAndEscapes) {
  RecordSnapshot r = at(42.5, std::nullopt, false);
  r.angle = 90;
  std::string out;
  appendRecordJSON(out, r, "Transporter \"B\" </script>", stateOf(r));
  const auto v = boost::json::parse(out).as_object();
  EXPECT_EQ(v.at("id").as_int64(), 7);
  EXPECT_EQ(v.at("imei").as_string(), "350000000000001");
  EXPECT_EQ(v.at("name").as_string(), "Transporter \"B\" </script>");
  EXPECT_EQ(v.at("ts").as_int64(), 1765900000000);
  EXPECT_TRUE(v.at("lat").is_null());
  EXPECT_TRUE(v.at("lon").is_null());
  EXPECT_DOUBLE_EQ(v.at("speed").to_number<double>(), 42.5);
  EXPECT_DOUBLE_EQ(v.at("angle").to_number<double>(), 90);
  EXPECT_TRUE(v.at("ignition").is_null());
  EXPECT_EQ(v.at("state").as_string(), "kein GPS-Fix");
  EXPECT_TRUE(v.at("voltage").is_null());

  out.clear();
  // The state is written as passed, not worked out again: this record alone would be parked. An
  // empty name becomes null.
  appendRecordJSON(out, at(0, false), "", DeviceState::Offline);
  const auto w = boost::json::parse(out).as_object();
  EXPECT_TRUE(w.at("name").is_null());
  EXPECT_FALSE(w.at("ignition").as_bool());
  EXPECT_EQ(w.at("state").as_string(), "offline");
  EXPECT_DOUBLE_EQ(w.at("lat").to_number<double>(), 48.1);
}

}  // namespace
}  // namespace rovelog::live
