// Stored events as the live stream sends them: one SSE event "event" with no
// id line, its data one line of JSON with label, details and details in
// words, read back by Boost.JSON; details that are no object become {}.
#include "ingest/live_events.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/scoped_time_zone.hpp"

namespace rovelog {
namespace {

namespace json = boost::json;

TEST(LiveEvents, AnEventsTextAndItsData) {
  testing::ScopedTimeZone zone{testing::kCentralEuropeanTime};
  struct Case {
    std::string type;
    std::string details;
    std::string expected;  // the data's JSON without id, imei, name and ts
  };
  const Case cases[] = {
      {"ignition_on", "{}", R"({"type":"ignition_on","label":"Zündung an","details":{},"text":""})"},
      {"geofence_enter", "{\n  \"zone\": \"Hof \\\"A\\\"\"\r\n}",
       R"({"type":"geofence_enter","label":"Zone betreten","details":{"zone":"Hof \"A\""},)"
       R"("text":"Zone „Hof \"A\"“"})"},
      {"crash", "[1]", R"({"type":"crash","label":"Unfall erkannt","details":{},"text":"[1]"})"},
      {"crash", "{kaputt", R"({"type":"crash","label":"Unfall erkannt","details":{},"text":"{kaputt"})"},
      {"neu", "{}", R"({"type":"neu","label":"neu","details":{},"text":""})"},
  };
  for (const Case& c : cases) {
    const StoredEvent e{.id = 41, .imei = "350000000000001", .recordID = 7, .ts = 1797490800000, .type = c.type,
                        .details = c.details, .createdAt = "2026-12-17T07:00:00Z"};
    const std::string text = liveEventText(e, "Kran <3>");
    ASSERT_TRUE(text.starts_with("event: event\ndata: ")) << text;
    ASSERT_TRUE(text.ends_with("\n\n")) << text;
    EXPECT_EQ(text.find("id:"), std::string::npos);
    const std::string data = text.substr(19, text.size() - 21);
    ASSERT_EQ(data.find('\n'), std::string::npos) << "the data is one line: " << data;
    json::object got = json::parse(data).as_object();
    EXPECT_EQ(got["id"], 41);
    EXPECT_EQ(got["imei"], "350000000000001");
    EXPECT_EQ(got["name"], "Kran <3>");
    EXPECT_EQ(got["ts"], 1797490800000);
    for (const char* key : {"id", "imei", "name", "ts"}) got.erase(key);
    EXPECT_EQ(json::value(got), json::parse(c.expected)) << c.type << " " << c.details;
  }
}

}  // namespace
}  // namespace rovelog
