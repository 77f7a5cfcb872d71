// Wills: a held will goes out once its delay has passed or its session has
// ended, never after its client took it back, and a client's newer will
// replaces the one held before; a will is published only where its client
// may write and never to the broker's own topics.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/core/session.hpp"
#include "mqtt/core/wills.hpp"
#include "core_parts.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using test::RouterParts;

struct Held {
  std::string clientID;
  int dueSeconds;  // after the start of the case
};

// The fields follow the order of the steps: wills are held, some are taken back, then takeDue()
// runs with the ended sessions, and what is left is collected.
struct DueCase {
  const char* name;
  std::vector<Held> held;             // in the order they were held
  std::vector<std::string> takenBack;  // clients that came back in time
  std::vector<std::string> ended;      // sessions that ended
  int nowSeconds;
  std::vector<std::string> due;        // "<client>@<due>", ordered
  std::vector<std::string> stillHeld;  // "<client>@<due>", ordered
};

// A client has at most one held will, whichever is due sooner: after a@1 and then a@10, nothing
// goes at 5 and a@10 remains. An ended session overrides the due time, so b@10 goes at 0. In the
// last row the session of "a" has ended too, but its will was taken back and only b@1 goes.
const std::vector<DueCase> kDueCases = {
    {"due at now or before goes, later stays", {{"a", 1}, {"b", 5}, {"c", 10}}, {}, {}, 5, {"a@1", "b@5"}, {"c@10"}},
    {"nothing due yet", {{"a", 6}}, {}, {}, 5, {}, {"a@6"}},
    {"an ended session sends its will early", {{"a", 10}, {"b", 10}}, {}, {"b"}, 0, {"b@10"}, {"a@10"}},
    {"an ended session without a will changes nothing", {{"a", 10}}, {}, {"x"}, 0, {}, {"a@10"}},
    {"due and ended at once goes out once", {{"a", 1}}, {}, {"a"}, 5, {"a@1"}, {}},
    {"a newer will replaces a sooner one", {{"a", 1}, {"a", 10}}, {}, {}, 5, {}, {"a@10"}},
    {"a newer will replaces a later one", {{"a", 10}, {"a", 1}}, {}, {}, 5, {"a@1"}, {}},
    {"a will taken back never goes", {{"a", 1}, {"b", 1}}, {"a"}, {"a"}, 5, {"b@1"}, {}},
};

// Turns a due time back into the seconds of the table, so that 5 s after the start for client b
// reads b@5.
std::string label(const std::string& clientID, Message::Clock::time_point due, Message::Clock::time_point start) {
  return clientID + "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(due - start).count());
}

TEST(Wills, DelayedWillsGoWhenDueOrWhenTheirSessionEnds) {
  // Has to contain every client id of the table, in sorted order: a held will of an id not listed
  // here would go unnoticed, and stillHeld is compared in this order.
  const std::vector<std::string> everyClient = {"a", "b", "c", "x"};
  for (const auto& c : kDueCases) {
    SCOPED_TRACE(c.name);
    RouterParts parts;
    Wills wills(parts.hooks, parts.router, 60s);
    // Read once and used for every due time and for now, so the differences are whole seconds
    // however long the case runs.
    const auto start = Message::Clock::now();
    for (const auto& held : c.held) {
      auto client = std::make_shared<ClientInfo>();
      client->id = held.clientID;
      Will will;
      will.topic = "t/" + held.clientID;
      // Holding a second will for the same id replaces the first, so the order of the rows'
      // entries matters.
      wills.delay(held.clientID, {client, std::move(will), start + std::chrono::seconds(held.dueSeconds)});
    }
    // take() removes the will and returns it; an empty result would mean that the row names a
    // client without one.
    for (const auto& id : c.takenBack) EXPECT_TRUE(wills.take(id).has_value()) << id;
    std::vector<std::shared_ptr<Session>> ended;
    // These sessions come from no store; their client id is what ties them to a held will.
    for (const auto& id : c.ended) ended.push_back(std::make_shared<Session>(id, SessionLimits{}));

    std::vector<std::string> due;
    for (const auto& will : wills.takeDue(start + std::chrono::seconds(c.nowSeconds), ended)) {
      // Topic and client were set from the same id, so a mismatch would mean that wills were mixed
      // up.
      EXPECT_EQ(will.will.topic, "t/" + will.client->id);
      due.push_back(label(will.client->id, will.due, start));
    }
    // The order in which due wills come out is not part of what is tested.
    std::ranges::sort(due);
    EXPECT_EQ(due, c.due);

    std::vector<std::string> stillHeld;
    // Since take() finds only what is still held, a will that takeDue() returned but did not
    // remove would show up here a second time.
    for (const auto& id : everyClient)
      if (auto will = wills.take(id)) stillHeld.push_back(label(id, will->due, start));
    EXPECT_EQ(stillHeld, c.stillHeld);
  }
}

struct PublishCase {
  const char* name;
  std::string topic;
  bool published;
};

TEST(Wills, PublishedWhereTheClientMayWriteAndNeverToSys) {
  const PublishCase cases[] = {
      {"allowed topic", "tracker/7/status", true},
      {"topic the client may not write", "other/7/status", false},
      {"the broker's own topic", "$SYS/broker/uptime", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the $SYS row the hook permits writing to $SYS, so the refusal cannot come from the ACL
    // and must come from the rule for the broker's own topics.
    RouterParts parts(std::make_shared<test::WritePrefixHook>(c.topic.starts_with("$SYS") ? "$SYS" : "tracker/"));
    Wills wills(parts.hooks, parts.router, 60s);
    ClientInfo client;
    client.id = "tracker-7";
    Will will;
    will.topic = c.topic;
    will.payload = Payload("offline");
    will.qos = QoS::AtLeastOnce;
    // The test has no subscriber and sees the outcome through the retained store, so the will must
    // be retained to be noticed.
    will.retain = true;
    will.properties.contentType = "text/plain";
    // publish() sends at once whatever the delay says; the interval is set only to show that it is
    // left out of the message.
    will.properties.willDelayInterval = 30;
    wills.publish(client, will);

    auto retained = parts.retained.matching(c.topic);
    // Stops the test on a mismatch, because front() below needs an element.
    ASSERT_EQ(retained.size(), c.published ? 1u : 0u);
    if (!c.published) continue;
    const Message& message = *retained.front();
    // The message carries the client's id as its origin, although the will itself does not hold
    // it.
    EXPECT_EQ(message.origin, "tracker-7");
    EXPECT_EQ(message.publish.payload.view(), "offline");
    EXPECT_EQ(message.publish.qos, QoS::AtLeastOnce);
    // Only the properties a message carries travel on.
    EXPECT_EQ(message.publish.properties.contentType, "text/plain");
    EXPECT_FALSE(message.publish.properties.willDelayInterval.has_value());
  }
}

}  // namespace
}  // namespace mqtt
