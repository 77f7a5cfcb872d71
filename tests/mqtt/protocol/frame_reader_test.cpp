// Framing a byte stream, whatever the split of the bytes into reads, without
// ever allocating what a peer merely announces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/protocol/codec_test_util.hpp"
#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt {
namespace {

using test::bytes;

// A few packets of each kind, one after the other.
std::string sampleStream() {
  std::string stream;
  // The 300-byte payload takes that packet's remaining length past 127, so its length field needs
  // two bytes and a split can fall inside the field. Pingreq adds a frame with an empty body.
  for (const auto& packet : std::vector<Packet>{
           Connect{ProtocolVersion::V5, true, 30, "c", {}, "u", "p", {}},
           Publish{"a/b", Payload(std::string(300, 'x')), QoS::AtLeastOnce, false, false, 1, {}},
           Pingreq{},
           Publish{"a", Payload(), QoS::AtMostOnce, false, false, 0, {}},
           Subscribe{2, {{"a/#", {}}}, {}},
           Disconnect{ReasonCode::DisconnectWithWillMessage, {}},
       })
    stream += test::encoded(packet, ProtocolVersion::V5);
  return stream;
}

// Whether the reader consumed all of `input` and awaits more.
bool needsMore(FrameReader& reader, std::string_view& input) {
  // A read ends in one of three ways: an error, a value without a frame, or a value with a frame.
  // Only the second counts here, and only if the view, which read advances as it consumes, is used
  // up.
  const auto frame = reader.read(input);
  return frame && !*frame && input.empty();
}

// Frames `chunks` one after the other; returns each frame as header byte + body.
std::vector<std::string> frames(FrameReader& reader, const std::vector<std::string_view>& chunks) {
  std::vector<std::string> out;
  for (auto chunk : chunks) {
    // One chunk may complete several frames, so read again until it yields none. That last read
    // also lets the reader drop the copy behind the previous frame.
    for (;;) {
      auto frame = reader.read(chunk);
      EXPECT_TRUE(frame) << frame.error().message;
      if (!frame || !*frame) break;
      // The body is a view into the chunk or into the reader's own buffer, so it is copied before
      // the next read.
      out.push_back(std::string(1, static_cast<char>((*frame)->header)) + std::string((*frame)->body));
    }
    // Bytes left over here would be lost, because the next chunk starts a new view.
    EXPECT_TRUE(chunk.empty());
  }
  return out;
}

TEST(FrameReader, FramesTheSameWhereverTheStreamIsSplit) {
  const auto stream = sampleStream();
  FrameReader whole;
  const auto expected = frames(whole, {stream});
  ASSERT_EQ(expected.size(), 6u);
  // Both ends are included, so the first or the second chunk is empty once.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    const std::string_view s = stream;
    FrameReader reader;
    EXPECT_EQ(frames(reader, {s.substr(0, split), s.substr(split)}), expected) << "split at " << split;
    EXPECT_FALSE(reader.inFrame());
  }
  std::vector<std::string_view> single;
  // One byte per read puts a boundary inside every header, length field and body at once.
  for (std::size_t i = 0; i < stream.size(); ++i) single.push_back(std::string_view(stream).substr(i, 1));
  FrameReader reader;
  EXPECT_EQ(frames(reader, single), expected);
  EXPECT_EQ(reader.heldCapacity(), 0u);
}

TEST(FrameReader, AFrameWithinOneReadIsNotCopied) {
  // The length 05 covers two bytes of topic length, one of topic and two of payload.
  const auto packet = bytes("30 05 0001 't' 'hi'");
  std::string_view input = packet;
  FrameReader reader;
  const auto frame = reader.read(input);
  ASSERT_TRUE(frame && *frame);
  // The body starts after the header byte and a one-byte length. Comparing addresses, not
  // contents, is what shows that nothing was copied.
  EXPECT_EQ((*frame)->body.data(), packet.data() + 2);
  EXPECT_EQ(reader.heldCapacity(), 0u);
}

TEST(FrameReader, HoldsNoMemoryBetweenPackets) {
  const auto packet = test::encoded(Publish{"t", Payload(std::string(1000, 'x')), QoS::AtMostOnce, false, false, 0, {}},
                                    ProtocolVersion::V311);
  // The body has 2 + 1 + 1000 = 1003 bytes and the header three, so the cut at 500 falls within
  // the payload.
  std::string_view first = std::string_view(packet).substr(0, 500);
  std::string_view second = std::string_view(packet).substr(500);
  FrameReader reader;
  ASSERT_TRUE(needsMore(reader, first));
  EXPECT_GT(reader.heldCapacity(), 0u);  // the part received so far
  const auto frame = reader.read(second);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->body.size(), packet.size() - 3);
  // The caller reads on until no frame is left; then the copy is gone.
  ASSERT_TRUE(needsMore(reader, second));
  EXPECT_EQ(reader.heldCapacity(), 0u);
  EXPECT_FALSE(reader.inFrame());
}

TEST(FrameReader, AnAnnouncedLengthAllocatesNothingUpFront) {
  // The largest remaining length there is, followed by a trickle of bytes.
  const auto header = bytes("30 ff ff ff 7f");
  const std::string trickle(1000, 'a');
  FrameReader reader;
  std::string_view input = header;
  ASSERT_TRUE(needsMore(reader, input));
  // The complete header is remembered without a buffer; memory is taken once body bytes arrive.
  EXPECT_EQ(reader.heldCapacity(), 0u);
  // Ten chunks of 1,000 bytes make 10,000. The bound below leaves room for a buffer that doubles,
  // for example 1,000, 2,000, 4,000, 8,000, 16,000.
  for (int i = 0; i < 10; ++i) {
    std::string_view chunk = trickle;
    ASSERT_TRUE(needsMore(reader, chunk));
  }
  EXPECT_TRUE(reader.inFrame());
  // Growth follows the 10,000 bytes received, not the 268,435,455 announced.
  EXPECT_LE(reader.heldCapacity(), 2u * 10'000u);
}

TEST(FrameReader, RefusesBadFixedHeaders) {
  const struct {
    const char* name;
    const char* input;
    ReasonCode reason;
  } cases[] = {
      {"five bytes of remaining length", "30 ff ff ff ff 01", ReasonCode::MalformedPacket},
      {"five bytes of remaining length, minimal values", "30 80 80 80 80 00", ReasonCode::MalformedPacket},
      {"packet type 0", "00 00", ReasonCode::MalformedPacket},
  };
  for (const auto& c : cases) {
    const auto data = bytes(c.input);
    std::string_view input = data;
    // This reader has not been told a protocol version, and the errors below accordingly ask for
    // no reply.
    FrameReader reader;
    const auto frame = reader.read(input);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().reason, c.reason) << c.name;
    EXPECT_EQ(frame.error().reply, ErrorReply::None) << c.name;
  }
}

TEST(FrameReader, ANewConnectionAcceptsOnlyAConnectOfBoundedSize) {
  // The length is read seven bits at a time, lowest first: 81 08 is 1 + 8 * 128 = 1025. A wrong
  // packet type is refused on the first byte, as the lone 30 shows, and a fourth length byte that
  // announces a fifth is refused without waiting for it.
  const struct {
    const char* name;
    const char* input;
    std::optional<ReasonCode> reason;  // nullopt: accepted (frame or more bytes awaited)
  } cases[] = {
      {"publish first", "30", ReasonCode::ProtocolError},
      {"pingreq first", "c0 00", ReasonCode::ProtocolError},
      {"connack first", "20 02 00 00", ReasonCode::ProtocolError},
      {"connect above the limit", "10 81 08", ReasonCode::PacketTooLarge},  // 1025 bytes announced
      {"connect of the largest length", "10 ff ff ff 7f", ReasonCode::PacketTooLarge},
      {"connect at the limit", "10 80 08", std::nullopt},  // 1024 bytes
      {"five bytes of remaining length", "10 ff ff ff ff", ReasonCode::MalformedPacket},
  };
  for (const auto& c : cases) {
    const auto data = bytes(c.input);
    std::string_view input = data;
    auto reader = FrameReader::forNewConnection(1024);
    const auto frame = reader.read(input);
    if (!c.reason) {
      // No body follows the header at the limit, so success here means that the reader waits for
      // more, not that it has a frame.
      EXPECT_TRUE(frame) << c.name;
      continue;
    }
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().reason, *c.reason) << c.name;
    EXPECT_EQ(frame.error().reply, ErrorReply::None) << c.name;
    EXPECT_EQ(reader.heldCapacity(), 0u) << c.name;
  }
}

TEST(FrameReader, AfterConnectEveryTypeMayFollowAndErrorsAreAnsweredInTheVersion) {
  auto reader = FrameReader::forNewConnection(64);
  // The CONNECT body has 13 bytes, well under the limit of 64. The ping and a malformed header
  // follow in the same buffer, and read moves the view on from one to the next.
  const auto stream = bytes("10 0d 0004 'MQTT' 05 02 003c 00 0000  c0 00  30 ff ff ff ff");
  std::string_view input = stream;
  const auto connect = reader.read(input);
  ASSERT_TRUE(connect && *connect);
  ASSERT_TRUE(decode(**connect, ProtocolVersion::V5));
  // This has to come before the next read: until then the reader accepts nothing but a CONNECT and
  // would refuse the ping.
  reader.connected(ProtocolVersion::V5);
  const auto ping = reader.read(input);
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->type(), PacketType::Pingreq);
  const auto bad = reader.read(input);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, ReasonCode::MalformedPacket);
  EXPECT_EQ(bad.error().reply, ErrorReply::Disconnect);
  EXPECT_EQ(bad.error().replyVersion, ProtocolVersion::V5);
}

TEST(FrameReader, HonoursALimitSetAfterConnect) {
  FrameReader reader;
  reader.connected(ProtocolVersion::V311, 10);
  // The header announces 11 bytes, one more than the limit, and is refused before any of the body
  // arrives.
  const auto data = bytes("30 0b");
  std::string_view input = data;
  const auto frame = reader.read(input);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().reason, ReasonCode::PacketTooLarge);
  // The version is known here, but in MQTT 3.1.1 a server has no DISCONNECT packet to send, so
  // there is no reply.
  EXPECT_EQ(frame.error().reply, ErrorReply::None);
}

}  // namespace
}  // namespace mqtt
