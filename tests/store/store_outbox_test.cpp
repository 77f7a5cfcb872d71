// The outbox on both kinds of database, through the Store interface: its
// rows are written in the transaction of the record or offline event they
// carry, read per target in order with what they carry, retried, removed;
// the lease gives a target to one server at a time. Checked with SQL over a
// connection of its own.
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

constexpr const char* kA = "356307042441013";

Record recordAt(std::int64_t ts) {
  Record r;
  r.TS = ts;
  r.Lat = 52.5;
  r.Lon = 13.4;
  r.Speed = 30;
  r.IO = {{"239", "1"}};
  return r;
}

class StoreOutboxTest : public testing::StoreBackendTest {
 protected:
  base::Result<SavedRecord> save(const Record& record, std::vector<NewEvent> events,
                                 std::vector<NewDelivery> deliveries) {
    const auto raw = store_->SaveRaw(std::string(kA) + "/data", kA, "{}");
    EXPECT_TRUE(raw) << raw.error().message;
    return store_->SaveRecord(raw.value_or(0), kA, record, events, deliveries);
  }
  std::vector<std::int64_t> idsOf(const std::string& target, std::int64_t after = 0) {
    std::vector<std::int64_t> ids;
    for (const OutboxDelivery& d : readOf(store_->OutboxRows(target, after, 100))) ids.push_back(d.id);
    return ids;
  }
};

TEST_P(StoreOutboxTest, DeliveriesAreWrittenWithTheirRecordAndReadInOrderWithWhatTheyCarry) {
  const auto saved = save(recordAt(1000), {{1000, "ignition_on", "{}"}, {1000, "towing", "{}"}},
                          {{"hook", -1}, {"hook", 1}, {"mail", 0}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(value("SELECT count(*) FROM outbox"), "3");

  const auto hook = readOf(store_->OutboxAfter("hook", 0, 10));
  ASSERT_EQ(hook.size(), 2u);
  EXPECT_LT(hook[0].id, hook[1].id);
  // The record itself, with its IO values.
  EXPECT_EQ(hook[0].recordID, saved->recordID);
  EXPECT_FALSE(hook[0].eventID);
  ASSERT_TRUE(hook[0].record);
  EXPECT_EQ(hook[0].record->record.IO, (std::map<std::string, std::string>{{"239", "1"}}));
  EXPECT_EQ(hook[0].attempts, 0);
  EXPECT_EQ(hook[0].nextMs, hook[0].createdMs);
  // The second event, with the record it is stamped at.
  EXPECT_EQ(hook[1].eventID, saved->eventIDs[1]);
  ASSERT_TRUE(hook[1].event);
  EXPECT_EQ(hook[1].event->type, "towing");
  ASSERT_TRUE(hook[1].record);
  EXPECT_EQ(hook[1].record->recordID, saved->recordID);
  EXPECT_FALSE(hook[1].subjectGone());

  const auto mail = readOf(store_->OutboxAfter("mail", 0, 10));
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].event->type, "ignition_on");

  // Paging on by id, and the limit.
  EXPECT_EQ(idsOf("hook", hook[0].id), std::vector<std::int64_t>{hook[1].id});
  EXPECT_EQ(readOf(store_->OutboxRows("hook", 0, 1)).size(), 1u);
  EXPECT_EQ(readOf(store_->OutboxTargets()),
            (std::vector<OutboxTarget>{{"hook", 2, hook[0].createdMs}, {"mail", 1, mail[0].createdMs}}));
}

TEST_P(StoreOutboxTest, AFailedRecordLeavesNoDelivery) {
  // A delivery of an event the record does not have fails the transaction.
  EXPECT_FALSE(save(recordAt(1000), {{1000, "towing", "{}"}}, {{"hook", -1}, {"hook", 3}}));
  EXPECT_EQ(value("SELECT count(*) FROM outbox"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM records"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM events"), "0");
  // A failing outbox insert takes the record along.
  if (onPostgres()) {
    exec("CREATE FUNCTION reject_delivery() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "RAISE EXCEPTION 'delivery rejected'; END $$");
    exec("CREATE TRIGGER reject_delivery BEFORE INSERT ON outbox FOR EACH ROW EXECUTE FUNCTION reject_delivery()");
  } else {
    exec("CREATE TRIGGER reject_delivery BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'delivery rejected'); END");
  }
  const auto failed = save(recordAt(2000), {}, {{"hook", -1}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "delivery rejected");
  EXPECT_EQ(value("SELECT count(*) FROM records"), "0");
  exec("DROP TRIGGER reject_delivery" + std::string(onPostgres() ? " ON outbox" : ""));
  // The connection is out of the transaction: the next record stands with its delivery.
  ASSERT_TRUE(save(recordAt(3000), {}, {{"hook", -1}}));
  EXPECT_EQ(value("SELECT count(*) FROM outbox"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM records"), "1");
}

TEST_P(StoreOutboxTest, AnOfflineEventTakesItsDeliveriesAlongOnlyWhereItIsStored) {
  const auto first = save(recordAt(1000), {}, {});
  ASSERT_TRUE(first);
  const std::vector<std::string> targets = {"hook", "mail"};
  const auto stored = readOf(store_->SaveOfflineEvent(kA, {90000, "offline", "{}"}, first->recordID, targets));
  ASSERT_TRUE(stored);
  const auto hook = readOf(store_->OutboxAfter("hook", 0, 10));
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_EQ(hook[0].eventID, stored->id);
  EXPECT_FALSE(hook[0].record);  // no position: no record
  EXPECT_FALSE(hook[0].subjectGone());
  // Reported already: neither the event nor its deliveries.
  EXPECT_EQ(readOf(store_->SaveOfflineEvent(kA, {95000, "offline", "{}"}, first->recordID, targets)), std::nullopt);
  EXPECT_EQ(value("SELECT count(*) FROM outbox"), "2");
}

TEST_P(StoreOutboxTest, RetriesAreCountedAndRemovalsAndDropsTakeTheRows) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save(recordAt(1000 + i), {}, {{"hook", -1}, {"old", -1}}));
  const auto ids = idsOf("hook");
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(store_->RetryDelivery(ids[0], 3, 123456789));
  const auto head = readOf(store_->OutboxRows("hook", 0, 1));
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].attempts, 3);
  EXPECT_EQ(head[0].nextMs, 123456789);
  EXPECT_TRUE(store_->RetryDelivery(999999, 1, 1));  // gone already: nothing changes

  const std::vector<std::int64_t> done = {ids[0], ids[2]};
  ASSERT_TRUE(store_->RemoveDeliveries(done));
  EXPECT_EQ(idsOf("hook"), std::vector<std::int64_t>{ids[1]});

  ASSERT_TRUE(readOf(store_->LeaseOutboxTarget("old", "a", 0, 1000)));
  EXPECT_EQ(readOf(store_->DropOutboxTarget("old")), 3);
  EXPECT_TRUE(idsOf("old").empty());
  EXPECT_EQ(value("SELECT count(*) FROM outbox_leases"), "0");
  EXPECT_EQ(readOf(store_->OutboxTargets()).size(), 1u);
}

TEST_P(StoreOutboxTest, ADeliveryWhoseSubjectRetentionDeletedIsGone) {
  ASSERT_TRUE(save(recordAt(1000), {{1000, "towing", "{}"}}, {{"hook", -1}, {"hook", 0}}));
  const auto later = UtcTime::fromSys(std::chrono::system_clock::now() + std::chrono::hours(1));
  const auto batch = readOf(store_->PruneOldest(later, 100));
  EXPECT_EQ(batch.records, 1);
  const auto hook = readOf(store_->OutboxAfter("hook", 0, 10));
  ASSERT_EQ(hook.size(), 2u);
  EXPECT_TRUE(hook[0].subjectGone());
  EXPECT_TRUE(hook[1].subjectGone());
}

TEST_P(StoreOutboxTest, ALeaseGoesToOneOwnerUntilItRunsOut) {
  EXPECT_TRUE(readOf(store_->LeaseOutboxTarget("hook", "a", 1000, 2000)));
  EXPECT_FALSE(readOf(store_->LeaseOutboxTarget("hook", "b", 1500, 2500)));
  EXPECT_TRUE(readOf(store_->LeaseOutboxTarget("hook", "a", 1500, 3000)));  // renewed
  EXPECT_FALSE(readOf(store_->LeaseOutboxTarget("hook", "b", 2999, 4000)));
  EXPECT_TRUE(readOf(store_->LeaseOutboxTarget("other", "b", 2999, 4000)));  // per target
  EXPECT_TRUE(readOf(store_->LeaseOutboxTarget("hook", "b", 3001, 5000)));   // a's ran out
  EXPECT_FALSE(readOf(store_->LeaseOutboxTarget("hook", "a", 3002, 6000)));
  EXPECT_EQ(value("SELECT owner FROM outbox_leases WHERE target = 'hook'"), "b");
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreOutboxTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);

}  // namespace
}  // namespace rovelog
