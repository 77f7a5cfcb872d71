// The fleet's read on both kinds of database: which record counts as a
// device's newest, which as its newest fix, which message as its newest, and
// which devices are listed; the rows written through the Store interface and
// the reception times set with SQL over a connection of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;
using testing::readOf;

constexpr const char* kVan = "356307042441013";
constexpr const char* kTruck = "490154203237518";
constexpr const char* kSilent = "864636060000003";  // messages, no record
constexpr const char* kImported = "111111111111111";  // records of no message

Record at(std::int64_t ts, std::optional<double> lat = std::nullopt, std::optional<double> lon = std::nullopt) {
  Record r;
  r.TS = ts;
  r.Lat = lat;
  r.Lon = lon;
  return r;
}

class StoreFleetTest : public testing::StoreBackendTest {
 protected:
  // One message of `imei` with the records given; its id.
  std::int64_t message(const char* imei, const std::vector<Record>& records = {}) {
    auto raw = store_->SaveRaw(std::string(imei) + "/data", imei, "{}");
    EXPECT_TRUE(raw) << raw.error().message;
    for (const Record& r : records) EXPECT_TRUE(store_->SaveRecord(raw.value_or(0), imei, r));
    return raw.value_or(0);
  }
  void receivedAt(std::int64_t rawID, const std::string& text) {
    exec("UPDATE raw_messages SET received_at = '" + text + "' WHERE id = " + std::to_string(rawID));
  }
  // The record's id with that device time (one per test).
  std::int64_t idOf(const char* imei, std::int64_t ts) {
    return std::stoll(value("SELECT id FROM records WHERE imei = '" + std::string(imei) +
                            "' AND ts = " + std::to_string(ts)));
  }
};

TEST_P(StoreFleetTest, AnEmptyStoreHasNoDevices) {
  EXPECT_TRUE(readOf(store_->FleetLatest(10)).empty());
  message("");  // a message of no device lists none
  EXPECT_TRUE(readOf(store_->FleetLatest(10)).empty());
}

// The newest record goes by device time, not by storage order; of two with
// the same time the later stored counts. The newest fix is a record with
// both lat and lon. The newest message goes by id.
TEST_P(StoreFleetTest, NewestRecordFixAndMessageOfEachDevice) {
  Record newestVan = at(5000, 52.52, 13.40);
  newestVan.Speed = 48;
  newestVan.Angle = 90;
  newestVan.IO = {{"239", "1"}, {"66", "12850"}};
  Record tiedEarlier = at(5000, 50.0, 10.0);  // same time, stored first: not the newest
  const std::int64_t vanFirst = message(kVan, {at(1000, 52.0, 13.0), tiedEarlier});
  const std::int64_t vanLast = message(kVan, {newestVan, at(3000, 51.0, 12.0)});  // an older record stored last
  receivedAt(vanFirst, "2026-12-17T08:00:00Z");
  receivedAt(vanLast, "2026-12-17T07:59:00.25Z");  // newest by id, whatever its text

  // The truck lost its fix: its newest record has none, one before it half a
  // position (no fix either), the one before that a fix.
  const std::int64_t truck = message(kTruck, {at(100, 48.1, 11.5), at(200, 48.2, std::nullopt), at(300)});
  receivedAt(truck, "2026-12-17T09:30:00.5Z");
  const std::int64_t silent = message(kSilent);
  message(kSilent);
  receivedAt(silent + 1, "2026-12-17T10:00:00Z");
  ASSERT_TRUE(store_->SaveRecord(0, kImported, at(42)));  // no fix at all

  const auto fleet = readOf(store_->FleetLatest(10));
  ASSERT_EQ(fleet.size(), 4u);
  std::vector<std::string> imeis;
  for (const FleetDevice& d : fleet) imeis.push_back(d.IMEI);
  EXPECT_EQ(imeis, (std::vector<std::string>{kImported, kVan, kTruck, kSilent}));

  const FleetDevice& imported = fleet[0];
  ASSERT_TRUE(imported.newest);
  EXPECT_EQ(imported.newest->record.TS, 42);
  EXPECT_FALSE(imported.newestFix);
  EXPECT_FALSE(imported.lastMessage);

  const FleetDevice& van = fleet[1];
  ASSERT_TRUE(van.newest);
  EXPECT_EQ(van.newest->recordID, std::stoll(value("SELECT max(id) FROM records WHERE ts = 5000")));
  EXPECT_EQ(van.newest->rawID, vanLast);
  EXPECT_EQ(van.newest->IMEI, kVan);
  EXPECT_EQ(van.newest->record, newestVan);  // with its IO values
  ASSERT_TRUE(van.newestFix);
  EXPECT_EQ(van.newestFix->recordID, van.newest->recordID);
  Record fixWithoutIO = newestVan;
  fixWithoutIO.IO.clear();
  EXPECT_EQ(van.newestFix->record, fixWithoutIO);
  EXPECT_EQ(van.lastMessage, parseRfc3339("2026-12-17T07:59:00.25Z"));

  const FleetDevice& truckRow = fleet[2];
  ASSERT_TRUE(truckRow.newest);
  EXPECT_EQ(truckRow.newest->record.TS, 300);
  EXPECT_EQ(truckRow.newest->recordID, idOf(kTruck, 300));
  ASSERT_TRUE(truckRow.newestFix);
  EXPECT_EQ(truckRow.newestFix->record, at(100, 48.1, 11.5));
  EXPECT_EQ(truckRow.newestFix->recordID, idOf(kTruck, 100));
  EXPECT_EQ(truckRow.lastMessage, parseRfc3339("2026-12-17T09:30:00.5Z"));

  const FleetDevice& silentRow = fleet[3];
  EXPECT_FALSE(silentRow.newest);
  EXPECT_FALSE(silentRow.newestFix);
  EXPECT_EQ(silentRow.lastMessage, parseRfc3339("2026-12-17T10:00:00Z"));
}

TEST_P(StoreFleetTest, TheSameTimeGoesToTheLaterStoredRecord) {
  message(kVan, {at(5000, 1, 1), at(5000, 2, 2)});
  message(kVan, {at(4000, 3, 3)});
  const auto fleet = readOf(store_->FleetLatest(10));
  ASSERT_EQ(fleet.size(), 1u);
  ASSERT_TRUE(fleet[0].newest);
  EXPECT_EQ(fleet[0].newest->record, at(5000, 2, 2));
}

// 0/0 is what a tracker sends while it has no fix; one coordinate 0 alone
// is a real place.
TEST_P(StoreFleetTest, BothCoordinatesZeroAreNoFix) {
  message(kVan, {at(100, 48.1, 11.5), at(200, 0.0, 0.0)});
  message(kTruck, {at(100, 48.1, 11.5), at(200, 0.0, 11.0)});
  message(kSilent, {at(100, 0.0, 0.0), at(200, -0.0, 0.0)});
  const auto fleet = readOf(store_->FleetLatest(10));
  ASSERT_EQ(fleet.size(), 3u);
  ASSERT_TRUE(fleet[0].newest && fleet[0].newestFix);
  EXPECT_EQ(fleet[0].newest->record.TS, 200);
  EXPECT_EQ(fleet[0].newestFix->record, at(100, 48.1, 11.5));
  ASSERT_TRUE(fleet[1].newestFix);
  EXPECT_EQ(fleet[1].newestFix->record, at(200, 0.0, 11.0));
  EXPECT_FALSE(fleet[2].newestFix);
}

TEST_P(StoreFleetTest, ListsAtMostTheFirstDevicesAsked) {
  for (const char* imei : {kTruck, kVan, kSilent}) message(imei, {at(1, 1, 1)});
  struct Case {
    std::int64_t max;
    std::vector<std::string> imeis;
  };
  const Case cases[] = {
      {1, {kVan}},
      {2, {kVan, kTruck}},
      {3, {kVan, kTruck, kSilent}},
      {50, {kVan, kTruck, kSilent}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> imeis;
    for (const FleetDevice& d : readOf(store_->FleetLatest(c.max))) imeis.push_back(d.IMEI);
    EXPECT_EQ(imeis, c.imeis) << c.max;
  }
}

// The read's snapshot is the database's of that moment: a record written
// after it shows in the next read.
TEST_P(StoreFleetTest, ANewRecordShowsInTheNextRead) {
  message(kVan, {at(1000, 52.0, 13.0)});
  ASSERT_EQ(readOf(store_->FleetLatest(10)).at(0).newest->record.TS, 1000);
  message(kVan, {at(2000)});
  const auto fleet = readOf(store_->FleetLatest(10));
  ASSERT_EQ(fleet.size(), 1u);
  EXPECT_EQ(fleet[0].newest->record.TS, 2000);
  ASSERT_TRUE(fleet[0].newestFix);
  EXPECT_EQ(fleet[0].newestFix->record.TS, 1000);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreFleetTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);

}  // namespace
}  // namespace rovelog
