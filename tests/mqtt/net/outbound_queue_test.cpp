// The outbound queue without a socket: the bytes leave in the order they were
// made whatever path they take, the reader is held back past the bound and
// let go below half of it, a failed write and a close leave nothing behind,
// and nothing follows the close's last packet.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/net/outbound_queue.hpp"

namespace mqtt {
namespace {

using State = OutboundQueue::State;
using Step = OutboundQueue::Turn::Step;

constexpr OutboundLimits kLimits{.maxQueuedMessages = 100, .maxQueuedQoS0Bytes = 1000, .maxOutboundBytes = 100};

// What the writer would put on the wire: every batch's encoded packets, until
// the writer role is given back or the close comes. Publishes are written as
// "<payload>".
struct Written {
  std::string bytes;
  OutboundQueue::Turn last;
};

Written runWriter(OutboundQueue& queue) {
  Written out;
  std::vector<Outbound> batch;
  for (;;) {
    out.last = queue.nextBatch(batch);
    if (out.last.step != Step::Write) return out;
    for (const auto& item : batch) {
      if (const auto* bytes = std::get_if<std::string>(&item)) out.bytes += *bytes;
      if (const auto* publish = std::get_if<OutgoingPublish>(&item))
        out.bytes += "<" + std::string(publish->message->publish.payload.view()) + ">";
    }
  }
}

OutgoingPublish qos0(std::string payload) {
  auto message = std::make_shared<Message>();
  message->publish.topic = "t";
  message->publish.payload = Payload(std::move(payload));
  OutgoingPublish publish;
  publish.message = message;
  publish.qos = QoS::AtMostOnce;
  return publish;
}

// A write function that takes `take` bytes and records them.
auto socketTaking(std::size_t take, std::string& wire) {
  return [take, &wire](std::string_view data) -> std::optional<std::size_t> {
    const std::size_t n = std::min(take, data.size());
    wire += data.substr(0, n);
    return n;
  };
}

TEST(OutboundQueue, CorkedRepliesGoBeforeADeliveryThatArrivesDuringTheRead) {
  OutboundQueue queue(kLimits);
  std::string replies;
  queue.cork(replies);
  EXPECT_FALSE(queue.reply("a1"));
  EXPECT_FALSE(queue.reply("a2"));
  // A delivery from another client's thread while the read is handled.
  EXPECT_TRUE(queue.push(std::string("D")).startWriter);
  EXPECT_FALSE(queue.reply("a3"));
  // The writer runs now: what uncork finds waits behind it.
  EXPECT_FALSE(queue.uncork());
  EXPECT_EQ(runWriter(queue).bytes, "a1a2Da3");
  EXPECT_EQ(queue.state(), State::Idle);
}

TEST(OutboundQueue, WhatTheSocketDidNotTakeGoesBeforeWhatCameMeanwhile) {
  OutboundQueue queue(kLimits);
  auto now = queue.reply("hello");
  ASSERT_TRUE(now);                // nothing before it: written at once, the writer role taken
  EXPECT_FALSE(queue.reply("!"));  // behind the direct write
  EXPECT_FALSE(queue.push(std::string("D")).startWriter);
  std::string wire;
  EXPECT_EQ(queue.writeDirect(*now, socketTaking(2, wire)), OutboundQueue::AfterWrite::StartWriter);
  EXPECT_EQ(wire + runWriter(queue).bytes, "hello!D");
}

TEST(OutboundQueue, AWholeDirectWriteGivesTheWriterRoleBack) {
  OutboundQueue queue(kLimits);
  std::string wire;
  EXPECT_EQ(queue.writeDirect(*queue.reply("ack"), socketTaking(100, wire)), OutboundQueue::AfterWrite::Done);
  EXPECT_EQ(queue.state(), State::Idle);
  EXPECT_EQ(queue.outboundBytes(), 0u);
  ASSERT_TRUE(queue.reply("next"));  // straight to the socket again
}

TEST(OutboundQueue, ReaderHeldPastTheBoundAndLetGoAtHalfOfIt) {
  struct Case {
    std::size_t leftAfterWrite;
    bool resumes;
  };
  for (const Case c : {Case{51, false}, Case{50, true}, Case{0, true}}) {
    SCOPED_TRACE(c.leftAfterWrite);
    OutboundQueue queue(kLimits);
    ASSERT_TRUE(queue.push(std::string(100, 'x')).startWriter);
    EXPECT_EQ(queue.holdInput(), OutboundQueue::Hold::Read);  // at the bound, not past it
    queue.push(std::string(1, 'y'));
    EXPECT_EQ(queue.holdInput(), OutboundQueue::Hold::HeldFirstTime);
    EXPECT_EQ(queue.state(), State::InputHeld);
    std::vector<Outbound> batch;
    ASSERT_EQ(queue.nextBatch(batch).step, Step::Write);  // 101 bytes being written
    if (c.leftAfterWrite) queue.push(std::string(c.leftAfterWrite, 'z'));
    const auto turn = queue.nextBatch(batch);  // the 101 bytes are out
    EXPECT_EQ(turn.resumeInput, c.resumes);
    EXPECT_EQ(queue.state() == State::InputHeld, !c.resumes);
    EXPECT_EQ(queue.outboundBytes(), c.leftAfterWrite);
  }
}

TEST(OutboundQueue, HeldBackIsReportedFirstOnlyOnce) {
  OutboundQueue queue(kLimits);
  queue.push(std::string(101, 'x'));
  EXPECT_EQ(queue.holdInput(), OutboundQueue::Hold::HeldFirstTime);
  runWriter(queue);
  queue.push(std::string(101, 'x'));
  EXPECT_EQ(queue.holdInput(), OutboundQueue::Hold::Held);
}

TEST(OutboundQueue, AFailedWriteLeavesNothingToWrite) {
  OutboundQueue queue(kLimits);
  auto now = queue.reply("ack");
  ASSERT_TRUE(now);
  queue.push(std::string("D"));
  const auto failing = [](std::string_view) -> std::optional<std::size_t> { return std::nullopt; };
  EXPECT_EQ(queue.writeDirect(*now, failing), OutboundQueue::AfterWrite::Failed);
  // The connection shuts the queue down on a failure.
  EXPECT_FALSE(queue.shutDown());
  EXPECT_FALSE(queue.push(std::string("late")).startWriter);
  EXPECT_FALSE(queue.reply("late"));
  EXPECT_EQ(runWriter(queue).last.step, Step::Closed);
  EXPECT_EQ(queue.outboundBytes(), 0u);
}

TEST(OutboundQueue, ShutDownWhileQueuedDropsTheQueueAndFreesAHeldReader) {
  OutboundQueue queue(kLimits);
  queue.push(std::string(101, 'x'));
  ASSERT_EQ(queue.holdInput(), OutboundQueue::Hold::HeldFirstTime);
  EXPECT_TRUE(queue.shutDown());  // the reader waited: the caller ends it
  EXPECT_EQ(queue.state(), State::Closed);
  EXPECT_EQ(queue.outboundBytes(), 0u);
  const auto written = runWriter(queue);
  EXPECT_EQ(written.bytes, "");
  EXPECT_EQ(written.last.step, Step::Closed);
}

TEST(OutboundQueue, NothingFollowsTheLastPacketOfAClose) {
  struct Case {
    const char* name;
    bool writerRunning;  // something queued before the close
    bool inputHeld;
    bool linger;
  };
  for (const Case c :
       {Case{"idle", false, false, true}, Case{"writing", true, false, false}, Case{"reader held", true, true, true}}) {
    SCOPED_TRACE(c.name);
    OutboundQueue queue(kLimits);
    std::string replies;
    if (c.writerRunning) queue.push(std::string(c.inputHeld ? 101 : 1, 'q'));
    if (c.inputHeld) {
      ASSERT_NE(queue.holdInput(), OutboundQueue::Hold::Read);
    }
    queue.cork(replies);
    queue.reply("r");
    // The close takes the writer role only when nobody writes.
    EXPECT_EQ(queue.close("BYE", c.linger), !c.writerRunning);
    EXPECT_FALSE(queue.reply("after"));
    EXPECT_FALSE(queue.uncork());
    EXPECT_FALSE(queue.push(std::string("after")).startWriter);
    EXPECT_FALSE(queue.close("again", !c.linger));
    const auto written = runWriter(queue);
    const std::string before = c.writerRunning ? std::string(c.inputHeld ? 101 : 1, 'q') : "";
    EXPECT_EQ(written.bytes, before + "rBYE");
    EXPECT_EQ(written.last.step, Step::Close);
    EXPECT_EQ(written.last.linger, c.linger);
    // A held reader is let go before the close.
    EXPECT_EQ(written.last.resumeInput, c.inputHeld);
    EXPECT_EQ(queue.state(), State::Closed);
  }
}

TEST(OutboundQueue, AReaderHeldAtTheCloseIsLetGoEvenWithABoundOfZero) {
  OutboundQueue queue({.maxQueuedMessages = 100, .maxQueuedQoS0Bytes = 1000, .maxOutboundBytes = 0});
  queue.push(std::string("x"));
  ASSERT_EQ(queue.holdInput(), OutboundQueue::Hold::HeldFirstTime);
  queue.close("BYE", true);
  std::vector<Outbound> batch;
  ASSERT_EQ(queue.nextBatch(batch).step, Step::Write);
  // Everything written: 0 bytes left is half of a bound of 0, so the reader
  // goes before the close is reported.
  const auto turn = queue.nextBatch(batch);
  EXPECT_EQ(turn.step, Step::Close);
  EXPECT_TRUE(turn.resumeInput);
}

TEST(OutboundQueue, QoS0DropsPastTheLimitsAreReportedOncePerRun) {
  OutboundQueue queue({.maxQueuedMessages = 2, .maxQueuedQoS0Bytes = 10, .maxOutboundBytes = 1000});
  EXPECT_FALSE(queue.push(qos0("1234")).dropped);
  EXPECT_FALSE(queue.push(qos0("56")).dropped);
  const auto first = queue.push(qos0("7"));  // two queued: the packet limit
  EXPECT_TRUE(first.dropped);
  EXPECT_TRUE(first.firstDrop);
  const auto second = queue.push(qos0("8"));
  EXPECT_TRUE(second.dropped);
  EXPECT_FALSE(second.firstDrop);
  // Control packets always go.
  EXPECT_FALSE(queue.push(std::string("C")).dropped);
  EXPECT_EQ(runWriter(queue).bytes, "<1234><56>C");
  // A new run of drops after the queue was empty; the byte limit: topic and
  // payload of the QoS 0 messages waiting.
  EXPECT_FALSE(queue.push(qos0("12345678")).dropped);  // 9 of 10
  const auto third = queue.push(qos0("a"));
  EXPECT_TRUE(third.dropped);
  EXPECT_TRUE(third.firstDrop);
}

}  // namespace
}  // namespace mqtt
