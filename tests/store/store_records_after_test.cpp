// What a live viewer catches up on, on both kinds of database: the records
// after a given id, of one device or of all, in storage order and bounded;
// the newest id; and the plans that keep both quick on a large table.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/shared_sql.hpp"
#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;
using testing::readOf;

class StoreRecordsAfterTest : public testing::StoreBackendTest {
 protected:
  struct Saved {
    std::int64_t id = 0;
    std::int64_t rawID = 0;
    std::string imei;
    Record record;
  };

  // Saves `record` under a raw message of its own; what was saved.
  Saved save(const std::string& imei, Record record) {
    const auto raw = store_->SaveRaw(imei + "/data", imei, "{}");
    EXPECT_TRUE(raw) << raw.error().message;
    const auto id = store_->SaveRecord(raw.value_or(0), imei, record);
    EXPECT_TRUE(id) << id.error().message;
    return {id.value_or(0), raw.value_or(0), imei, std::move(record)};
  }

  // `text` with its parameters $1, $2, ... replaced by `literals`, for EXPLAIN.
  static std::string withLiterals(std::string text, const std::vector<std::string>& literals) {
    for (std::size_t i = literals.size(); i > 0; --i) {
      const std::string param = "$" + std::to_string(i);
      text.replace(text.find(param), param.size(), literals[i - 1]);
    }
    return text;
  }
};

std::vector<std::int64_t> idsOf(const std::vector<ScannedRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const ScannedRecord& r : records) ids.push_back(r.recordID);
  return ids;
}

constexpr const char* kCar = "356307042441013";
constexpr const char* kVan = "490154203237518";

TEST_P(StoreRecordsAfterTest, RecordsAfterAnIDComeInStorageOrderWithTheirIO) {
  EXPECT_EQ(readOf(store_->LatestRecordID()), 0);
  EXPECT_EQ(idsOf(readOf(store_->RecordsAfter(0, "", 10))), std::vector<std::int64_t>{});

  // Device times out of storage order (a tracker sending its buffer late),
  // IO values of every kind, one record without any.
  Record bare;
  bare.TS = 5;
  Record odd;
  odd.TS = 1;
  odd.IO = {{"k\xff", "v\x01\xfe"}, {"", ""}};
  Record late = testing::fullRecord();
  late.TS = 1'600'000'000'000;
  std::vector<Saved> saved;
  saved.push_back(save(kCar, testing::fullRecord()));
  saved.push_back(save(kVan, bare));
  saved.push_back(save(kCar, odd));
  saved.push_back(save(kCar, late));
  saved.push_back(save(kVan, odd));
  saved.push_back(save(kCar, bare));
  std::vector<std::int64_t> ids;
  for (const Saved& s : saved) ids.push_back(s.id);
  ASSERT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(readOf(store_->LatestRecordID()), 6);

  // A device's record at a device time: by device and time both.
  EXPECT_TRUE(readOf(store_->HasRecordAt(kCar, 1'600'000'000'000)));
  EXPECT_TRUE(readOf(store_->HasRecordAt(kVan, 5)));
  EXPECT_FALSE(readOf(store_->HasRecordAt(kVan, 1'600'000'000'000)));
  EXPECT_FALSE(readOf(store_->HasRecordAt(kCar, 2)));

  // Every record read back whole, as saved.
  const auto all = readOf(store_->RecordsAfter(0, "", -1));
  ASSERT_EQ(all.size(), saved.size());
  for (std::size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(all[i].recordID, saved[i].id) << i;
    EXPECT_EQ(all[i].rawID, saved[i].rawID) << i;
    EXPECT_EQ(all[i].IMEI, saved[i].imei) << i;
    EXPECT_EQ(all[i].record, saved[i].record) << i;
  }

  struct Case {
    std::int64_t afterID;
    std::string imei;
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {0, "", 100, {1, 2, 3, 4, 5, 6}},
      {2, "", 2, {3, 4}},     // the limit takes the oldest first
      {-7, "", 1, {1}},       // below every id
      {6, "", 10, {}},        // nothing newer
      {99, "", 10, {}},       // past the newest
      {0, kCar, -1, {1, 3, 4, 6}},
      {1, kCar, 2, {3, 4}},
      {4, kCar, 10, {6}},
      {2, kVan, 10, {5}},     // an id of another device in between
      {5, kVan, 10, {}},
      {0, "864636060000003", 10, {}},  // a device without records
      {0, "", 0, {}},
  };
  for (const Case& c : cases) {
    const auto read = readOf(store_->RecordsAfter(c.afterID, c.imei, c.limit));
    EXPECT_EQ(idsOf(read), c.ids) << c.afterID << " " << c.imei << " " << c.limit;
    for (const ScannedRecord& r : read) {
      EXPECT_EQ(r.record, saved[static_cast<std::size_t>(r.recordID - 1)].record) << r.recordID;
      if (!c.imei.empty()) {
        EXPECT_EQ(r.IMEI, c.imei);
      }
    }
  }

  // The newest id follows the table, also past rows deleted by hand.
  exec("DELETE FROM record_io WHERE record_id = 6");
  exec("DELETE FROM records WHERE id = 6");
  EXPECT_EQ(readOf(store_->LatestRecordID()), 5);
  EXPECT_EQ(idsOf(readOf(store_->RecordsAfter(4, "", 10))), std::vector<std::int64_t>{5});
}

// On a table of many devices the database reads only the tail it answers
// with: every device's records along the primary key, one device's along
// its (imei, id) index, in order, with no sort and no scan of the table.
TEST_P(StoreRecordsAfterTest, TheTailIsReadOffAnIndexInOrder) {
  exec("WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
       "INSERT INTO records (raw_id, imei, ts, received_at) SELECT i, 'd' || (i % 100), i, 'x' FROM n");
  exec("ANALYZE");
  const auto plan = [this](const std::string& statement) {
    std::string text;
    const std::string explain = onPostgres() ? "EXPLAIN (COSTS OFF) " : "EXPLAIN QUERY PLAN ";
    for (const auto& row : query(explain + statement)) text += row.back() + "\n";
    return text;
  };
  const std::string everyDevice = plan(withLiterals(sql::kRecordsAfter, {"19950", "50"}));
  const std::string oneDevice = plan(withLiterals(sql::kDeviceRecordsAfter, {"'d7'", "10000", "50"}));
  if (onPostgres()) {
    EXPECT_NE(everyDevice.find("Index Scan using records_pkey on records"), std::string::npos) << everyDevice;
    EXPECT_NE(oneDevice.find("Index Scan using idx_records_imei_id on records"), std::string::npos) << oneDevice;
  } else {
    EXPECT_EQ(everyDevice, "SEARCH records USING INTEGER PRIMARY KEY (rowid>?)\n");
    EXPECT_EQ(oneDevice, "SEARCH records USING INDEX idx_records_imei_id (imei=? AND id>?)\n");
  }
  for (const std::string* p : {&everyDevice, &oneDevice}) EXPECT_EQ(p->find("Sort"), std::string::npos) << *p;
  for (const std::string* p : {&everyDevice, &oneDevice}) EXPECT_EQ(p->find("TEMP B-TREE"), std::string::npos) << *p;

  EXPECT_EQ(readOf(store_->LatestRecordID()), 20000);
  const auto tail = readOf(store_->RecordsAfter(10000, "d7", 3));
  EXPECT_EQ(idsOf(tail), (std::vector<std::int64_t>{10007, 10107, 10207}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreRecordsAfterTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         nameOf);

}  // namespace
}  // namespace rovelog
