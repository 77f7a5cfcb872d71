// The binary AVL decoder: the maker's published example frames, frames built
// here field by field (with a CRC of the test's own), the same data as
// Codec-JSON, and a table of damaged payloads.
#include "tracker/avl_binary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tracker/avl_ids.hpp"
#include "tracker/codec.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The CRC bit by bit, as the protocol describes it, apart from the decoder's table.
std::uint16_t bitwiseCrc(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void put(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) out += static_cast<char>(value >> (8 * (i - 1)) & 0xFF);
}

struct FixedIO {
  std::uint16_t id;
  std::size_t width;  // 1, 2, 4 or 8
  std::uint64_t value;
};

struct VariableIO {
  std::uint16_t id;
  std::string bytes;
};

// One record as the tracker has it, before it is written in either codec.
struct AVLRecord {
  std::int64_t ts = 1700000000000;
  std::uint8_t priority = 1;
  std::int32_t lon = 252796520;
  std::int32_t lat = 546871570;
  std::int16_t alt = 112;
  std::uint16_t angle = 271;
  std::uint8_t sats = 12;
  std::uint16_t speed = 43;
  std::uint16_t event = 0;
  std::vector<FixedIO> io;
  std::vector<VariableIO> variable;  // Codec 8 Extended only
  std::optional<std::size_t> totalIO;  // a wrong total IO count, where one is wanted
};

std::string encodeRecord(const AVLRecord& r, std::uint8_t codec) {
  const std::size_t idWidth = codec == kCodec8Extended ? 2 : 1;
  std::string out;
  put(out, static_cast<std::uint64_t>(r.ts), 8);
  put(out, r.priority, 1);
  put(out, static_cast<std::uint32_t>(r.lon), 4);
  put(out, static_cast<std::uint32_t>(r.lat), 4);
  put(out, static_cast<std::uint16_t>(r.alt), 2);
  put(out, r.angle, 2);
  put(out, r.sats, 1);
  put(out, r.speed, 2);
  put(out, r.event, idWidth);
  put(out, r.totalIO.value_or(r.io.size() + r.variable.size()), idWidth);
  for (const std::size_t width : {1, 2, 4, 8}) {
    std::size_t count = 0;
    for (const FixedIO& e : r.io) count += e.width == width;
    put(out, count, idWidth);
    for (const FixedIO& e : r.io) {
      if (e.width != width) continue;
      put(out, e.id, idWidth);
      put(out, e.value, width);
    }
  }
  if (codec == kCodec8Extended) {
    put(out, r.variable.size(), 2);
    for (const VariableIO& e : r.variable) {
      put(out, e.id, 2);
      put(out, e.bytes.size(), 2);
      out += e.bytes;
    }
  }
  return out;
}

// From the codec id to the second count: the bare form.
std::string bareData(std::uint8_t codec, const std::vector<AVLRecord>& records,
                     std::optional<std::size_t> countAgain = std::nullopt) {
  std::string out;
  put(out, codec, 1);
  put(out, records.size(), 1);
  for (const AVLRecord& r : records) out += encodeRecord(r, codec);
  put(out, countAgain.value_or(records.size()), 1);
  return out;
}

std::string frameOf(std::string_view data) {
  std::string out(4, '\0');
  put(out, data.size(), 4);
  out += data;
  put(out, bitwiseCrc(data), 4);
  return out;
}

// The record the decoder should give for `r`.
Record expectedRecord(const AVLRecord& r, std::map<std::string, std::string> io) {
  Record out;
  out.TS = r.ts;
  out.Priority = r.priority;
  out.Lat = r.lat / 1e7;
  out.Lon = r.lon / 1e7;
  out.Alt = r.alt;
  out.Angle = r.angle;
  out.Sats = r.sats;
  out.Speed = r.speed;
  out.Event = r.event;
  out.IO = std::move(io);
  return out;
}

std::vector<Record> decodeOrFail(std::string_view payload) {
  auto records = parseCodecBinary(payload);
  if (!records) {
    ADD_FAILURE() << records.error().message;
    return {};
  }
  return *records;
}

// The published frames, with the values their description gives: time,
// priority, event id and IO elements; these frames carry no position.
Record published(std::int64_t ts, std::int64_t event, std::map<std::string, std::string> io) {
  Record r;
  r.TS = ts;
  r.Priority = 1;
  r.Lat = 0.0;
  r.Lon = 0.0;
  r.Alt = 0.0;
  r.Angle = 0.0;
  r.Sats = 0;
  r.Speed = 0.0;
  r.Event = event;
  r.IO = std::move(io);
  return r;
}

TEST(ParseCodecBinary, PublishedExampleFramesInBothForms) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"Codec 8, one record",
       "000000000000003608010000016B40D8EA30010000000000000000000000000000000105021503010101425E0F01F10000601A014E0"
       "000000000000000010000C7CF",
       {published(1560161086000, 1, {{"21", "3"}, {"1", "1"}, {"66", "24079"}, {"241", "24602"}, {"78", "0"}})}},
      {"Codec 8, no 4- and 8-byte elements",
       "000000000000002808010000016B40D9AD80010000000000000000000000000000000103021503010101425E100000010000F22A",
       {published(1560161136000, 1, {{"21", "3"}, {"1", "1"}, {"66", "24080"}})}},
      {"Codec 8, two records",
       "000000000000004308020000016B40D57B480100000000000000000000000000000001010101000000000000016B40D5C19801000000"
       "0000000000000000000000000101010101000000020000252C",
       {published(1560160861000, 1, {{"1", "0"}}), published(1560160879000, 1, {{"1", "1"}})}},
      {"Codec 8 Extended",
       "000000000000004A8E010000016B412CEE000100000000000000000000000000000000010005000100010100010011001D00010010015E"
       "2C880002000B000000003544C87A000E000000001DD7E06A00000100002994",
       {published(1560166592000, 1,
                  {{"1", "1"}, {"17", "29"}, {"16", "22949000"}, {"11", "893700218"}, {"14", "500686954"}})}},
  };
  for (const Case& c : cases) {
    const std::string frame = fromHex(c.hex);
    EXPECT_EQ(decodeOrFail(frame), c.records) << c.name;
    // The same data without preamble, length and CRC.
    const std::string bare = frame.substr(8, frame.size() - 12);
    EXPECT_TRUE(isCodecBinary(frame)) << c.name;
    EXPECT_TRUE(isCodecBinary(bare)) << c.name;
    EXPECT_EQ(decodeOrFail(bare), c.records) << c.name;
  }
}

TEST(Crc16Ibm, CheckValueAndTheBitwiseDefinition) {
  EXPECT_EQ(crc16Ibm("123456789"), 0xBB3D);  // the catalogued check value of CRC-16/ARC (= IBM)
  EXPECT_EQ(crc16Ibm(""), 0);
  std::mt19937 random(7);
  std::string bytes;
  for (int i = 0; i < 512; ++i) {
    bytes += static_cast<char>(random());
    ASSERT_EQ(crc16Ibm(bytes), bitwiseCrc(bytes)) << i;
  }
}

TEST(ParseCodecBinary, IOValuesByWidthSignAndGroup) {
  // 17 and 32 are signed in the IO table (2 and 1 bytes), 66 and 239 unsigned,
  // 9999 unknown. A signed id is read at the width it arrives in.
  AVLRecord r;
  r.io = {{239, 1, 0xFF},       {32, 1, 0xD8},          {17, 2, 0xFFFE},
          {66, 2, 0xFFFE},      {17 + 1, 4, 0xFFFFFFFF}, {9999, 4, 0x80000000},
          {11, 8, ~0ULL},       {19, 8, 0x8000000000000000ULL}, {240, 1, 0}};
  r.variable = {{385, std::string("\x0a\xB0\x00\xff", 4)}, {281, "P0101"}, {331, ""}};
  const std::map<std::string, std::string> io = {
      {"239", "255"},
      {"32", "-40"},
      {"17", "-2"},
      {"66", "65534"},
      {"18", "-1"},
      {"9999", "2147483648"},
      {"11", "18446744073709551615"},
      {"19", "-9223372036854775808"},
      {"240", "0"},
      {"385", "0ab000ff"},
      {"281", "5030313031"},  // an ASCII-typed value too is shown as hex: the bytes as sent
      {"331", ""},
  };
  EXPECT_EQ(decodeOrFail(frameOf(bareData(kCodec8Extended, {r}))), std::vector<Record>{expectedRecord(r, io)});

  // Codec 8 has no variable-length group and 1-byte ids.
  AVLRecord c8 = r;
  c8.variable.clear();
  c8.io.erase(c8.io.begin() + 5);  // 9999 needs two bytes
  std::map<std::string, std::string> c8io = io;
  for (const char* key : {"385", "281", "331", "9999"}) c8io.erase(key);
  EXPECT_EQ(decodeOrFail(frameOf(bareData(kCodec8, {c8}))), std::vector<Record>{expectedRecord(c8, c8io)});
}

TEST(ParseCodecBinary, RecordFieldsAtTheirLimitsAndRepeatedIDs) {
  AVLRecord r;
  r.ts = -1;  // all 64 bits set
  r.priority = 255;
  r.lon = -1800000000;
  r.lat = -900000000;
  r.alt = -32768;
  r.angle = 65535;
  r.sats = 255;
  r.speed = 65535;
  r.event = 65535;
  // A repeated id counts with its last element, as a repeated JSON key does;
  // keys sort as text ("100" before "2").
  r.io = {{2, 1, 1}, {100, 2, 7}, {2, 4, 3}};
  r.variable = {{100, "\x01"}};
  const std::map<std::string, std::string> io = {{"100", "01"}, {"2", "3"}};
  EXPECT_EQ(decodeOrFail(bareData(kCodec8Extended, {r, r})),
            (std::vector<Record>{expectedRecord(r, io), expectedRecord(r, io)}));
}

// The JSON text of a coordinate given in 10^-7 degrees, as a tracker writes it.
std::string degreesText(std::int32_t scaled) {
  const std::int64_t v = scaled;
  const std::int64_t magnitude = v < 0 ? -v : v;
  std::string fraction = std::to_string(magnitude % 10000000);
  fraction.insert(0, 7 - fraction.size(), '0');
  return (v < 0 ? "-" : "") + std::to_string(magnitude / 10000000) + "." + fraction;
}

std::string jsonOf(const AVLRecord& r) {
  std::string out = "{\"ts\":" + std::to_string(r.ts) + ",\"pr\":" + std::to_string(r.priority) + ",\"latlng\":\"" +
                    degreesText(r.lat) + "," + degreesText(r.lon) + "\",\"alt\":" + std::to_string(r.alt) +
                    ",\"ang\":" + std::to_string(r.angle) + ",\"sat\":" + std::to_string(r.sats) +
                    ",\"sp\":" + std::to_string(r.speed) + ",\"evt\":" + std::to_string(r.event);
  for (const FixedIO& e : r.io) out += ",\"" + std::to_string(e.id) + "\":" + std::to_string(e.value);
  return out + "}";
}

TEST(ParseCodecBinary, SameRecordsAsTheSameDataInCodecJSON) {
  // Positions are where the two paths could differ by a rounding step; the
  // stored double must be the one the decimal text gives.
  std::mt19937 random(2024);
  std::uniform_int_distribution<std::int32_t> lat(-900000000, 900000000);
  std::uniform_int_distribution<std::int32_t> lon(-1800000000, 1800000000);
  std::vector<AVLRecord> batch;
  for (int i = 0; i < 4000; ++i) {
    AVLRecord r;
    r.ts = 1700000000000 + i;
    r.lat = lat(random);
    r.lon = lon(random);
    r.io = {{239, 1, 1}, {66, 2, 12850}, {16, 4, 123456}, {11, 8, 8935703020}};
    batch.push_back(r);
    if (batch.size() < 200) continue;
    std::string json = "[";
    for (const AVLRecord& b : batch) json += (json.size() > 1 ? "," : "") + jsonOf(b);
    const auto fromJSON = parseCodecJSON(json + "]");
    ASSERT_TRUE(fromJSON.has_value()) << fromJSON.error().message;
    for (const std::uint8_t codec : {kCodec8, kCodec8Extended}) {
      for (std::size_t from = 0; from < batch.size(); from += 100) {
        const std::vector<AVLRecord> part(batch.begin() + from, batch.begin() + from + 100);
        const std::vector<Record> expected(fromJSON->begin() + from, fromJSON->begin() + from + 100);
        ASSERT_EQ(decodeOrFail(frameOf(bareData(codec, part))), expected) << "codec " << int(codec);
      }
    }
    batch.clear();
  }
}

TEST(ParseCodecBinary, DamagedPayloadsAreRejectedWithTheirReason) {
  AVLRecord r;
  r.io = {{239, 1, 1}, {66, 2, 12850}};
  r.variable = {{385, "abc"}};
  const std::string data = bareData(kCodec8Extended, {r});
  const std::string frame = frameOf(data);
  auto withByte = [](std::string s, std::size_t at, char byte) {
    s.at(at) = byte;
    return s;
  };
  AVLRecord wrongTotal = r;
  wrongTotal.totalIO = 2;

  struct Case {
    const char* name;
    std::string payload;
    AVLError error;
    const char* message;  // compared when given
  };
  const Case cases[] = {
      {"CRC byte changed", withByte(frame, frame.size() - 1, frame.back() ^ 1), AVLError::CrcMismatch, nullptr},
      {"data byte changed", withByte(frame, 20, frame[20] ^ 0x40), AVLError::CrcMismatch, nullptr},
      {"CRC's upper bytes set", withByte(frame, frame.size() - 4, 1), AVLError::CrcMismatch, nullptr},
      {"CRC message", fromHex("00000000000000030801AA00000000"), AVLError::CrcMismatch,
       "CRC falsch: gesendet 0000, berechnet "},
      {"length one past the end", withByte(frame, 7, static_cast<char>(data.size() + 1)), AVLError::LengthPastEnd,
       nullptr},
      {"length of 4 GiB", fromHex("00000000FFFFFFFF08010000"), AVLError::LengthPastEnd,
       "Datenlänge 4294967295 reicht über das Ende des Payloads (12 Bytes)"},
      {"byte after the CRC", frame + '\0', AVLError::TrailingBytes, "1 überzählige Bytes nach der CRC"},
      {"byte after the bare data", data + '\x01', AVLError::TrailingBytes, nullptr},
      {"data longer than the records", frameOf(data + '\x01'), AVLError::LengthNotFilled,
       "die Datensätze füllen die Datenlänge nicht: 1 Bytes übrig"},
      {"data length cuts a record", frameOf(data.substr(0, data.size() - 2)), AVLError::Truncated, nullptr},
      {"second count differs", frameOf(bareData(kCodec8Extended, {r}, 2)), AVLError::CountMismatch,
       "Anzahl der Datensätze am Ende (2) weicht vom Anfang (1) ab"},
      {"first count too high", withByte(data, 1, 2), AVLError::Truncated, nullptr},
      {"unknown codec in a frame", frameOf(withByte(data, 0, 0x10)), AVLError::UnknownCodec,
       "unbekannte Codec-ID 0x10"},
      {"Codec 16 bare", withByte(data, 0, 0x10), AVLError::UnknownCodec, nullptr},
      {"total IO count wrong", bareData(kCodec8Extended, {wrongTotal}), AVLError::IOCountMismatch,
       "Datensatz 1: IO-Anzahl 2 passt nicht zu 3 IO-Elementen"},
      {"no records", frameOf(bareData(kCodec8, {})), AVLError::NoRecords,
       "keine AVL-Datensaetze im Payload gefunden"},
      {"preamble only", std::string(4, '\0'), AVLError::Truncated, "Daten enden vorzeitig bei Byte 4: Datenlänge fehlt"},
      {"empty data in a frame", frameOf(""), AVLError::Truncated, "Daten enden vorzeitig bei Byte 8: Codec-ID fehlt"},
      {"codec id alone", "\x08", AVLError::Truncated, "Daten enden vorzeitig bei Byte 1: Anzahl der Datensätze fehlt"},
      {"variable-length value past the end", data.substr(0, data.size() - 3) + "\x01", AVLError::Truncated,
       nullptr},
  };
  for (const Case& c : cases) {
    const auto result = parseCodecBinary(c.payload);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().is(kAVLErrorDomain, static_cast<int>(c.error)))
        << c.name << ": " << result.error().message;
    if (c.message) {
      EXPECT_EQ(result.error().message.substr(0, std::string_view(c.message).size()), c.message) << c.name;
    }
  }
}

TEST(ParseCodecBinary, EveryCutOfAValidPayloadFails) {
  AVLRecord r;
  r.io = {{239, 1, 1}, {66, 2, 12850}, {16, 4, 5}, {11, 8, 6}};
  r.variable = {{385, "abcdef"}};
  for (const std::uint8_t codec : {kCodec8, kCodec8Extended}) {
    if (codec == kCodec8) r.variable.clear();
    const std::string data = bareData(codec, {r, r});
    const std::string frame = frameOf(data);
    for (std::size_t n = 0; n < data.size(); ++n) {
      const auto cut = parseCodecBinary(data.substr(0, n));
      ASSERT_FALSE(cut.has_value()) << n;
      EXPECT_TRUE(cut.error().is(kAVLErrorDomain, static_cast<int>(AVLError::Truncated))) << cut.error().message;
    }
    for (std::size_t n = 0; n < frame.size(); ++n) EXPECT_FALSE(parseCodecBinary(frame.substr(0, n)).has_value()) << n;
    // Frames whose length and CRC agree with the shorter data.
    for (std::size_t n = 0; n < data.size(); ++n)
      EXPECT_FALSE(parseCodecBinary(frameOf(data.substr(0, n))).has_value()) << n;
  }
}

// The flat result keeps what the payload carries: numbers as numbers (with
// their sign from the IO table, at the element's width), variable-length
// values as views of their bytes, keys as ids.
TEST(DecodeCodecBinary, ItemsKeepNumbersAndBytes) {
  struct Expected {
    std::uint16_t id;
    IOItem::Kind kind;
    std::uint64_t number;
    std::string bytes;
  };
  AVLRecord r;
  r.io = {{32, 1, 0xD8}, {17, 2, 0xFFFE}, {66, 2, 0xFFFE}, {11, 8, ~0ULL}, {19, 8, 0x8000000000000000ULL}};
  r.variable = {{385, std::string("\x0a\xB0\x00\xff", 4)}, {331, ""}};
  const Expected expected[] = {
      // in the order of the keys' texts
      {11, IOItem::Kind::Unsigned, ~0ULL, ""},
      {17, IOItem::Kind::Signed, static_cast<std::uint64_t>(std::int64_t{-2}), ""},
      {19, IOItem::Kind::Signed, 0x8000000000000000ULL, ""},
      {32, IOItem::Kind::Signed, static_cast<std::uint64_t>(std::int64_t{-40}), ""},
      {331, IOItem::Kind::Bytes, 0, ""},
      {385, IOItem::Kind::Bytes, 0, std::string("\x0a\xB0\x00\xff", 4)},
      {66, IOItem::Kind::Unsigned, 0xFFFE, ""},
  };
  const std::string payload = frameOf(bareData(kCodec8Extended, {r}));
  DecodedRecords decoded;
  ASSERT_TRUE(decodeCodecBinary(payload, decoded).has_value());
  ASSERT_EQ(decoded.size(), 1u);
  const DecodedRecordView view = decoded[0];
  ASSERT_EQ(view.io.size(), std::size(expected));
  for (std::size_t i = 0; i < view.io.size(); ++i) {
    const IOItem& item = view.io[i];
    const Expected& e = expected[i];
    EXPECT_TRUE(item.keyIsID) << i;
    EXPECT_EQ(item.id, e.id) << i;
    EXPECT_EQ(item.kind, e.kind) << i;
    if (e.kind == IOItem::Kind::Bytes) {
      EXPECT_EQ(item.text, e.bytes) << i;
      // A view of the payload itself, not a copy.
      EXPECT_TRUE(e.bytes.empty() || (item.text.data() >= payload.data() &&
                                      item.text.data() + item.text.size() <= payload.data() + payload.size()));
    } else {
      EXPECT_EQ(item.number, e.number) << i;
    }
  }
  std::string text;
  appendIOValueText(text, view.io[0]);
  EXPECT_EQ(text, "18446744073709551615");
  text.clear();
  appendIOValueText(text, view.io[2]);
  EXPECT_EQ(text, "-9223372036854775808");
}

// One result reused for payload after payload, whose records bring the same
// ids in changing orders and counts (a decoder that trusted the order of the
// record before would misplace or lose values), compared with the Records the
// test works out on its own.
TEST(DecodeCodecBinary, ReusedResultAndChangingIDOrders) {
  std::vector<std::uint16_t> ids;
  for (const std::uint16_t id : {1, 7, 9, 10, 66, 99, 100, 600, 660, 999, 1000, 6600, 9999, 10000, 60000, 65535})
    if (const AVLID* row = findAVLID(id); !row || row->type != AVLType::Signed) ids.push_back(id);
  std::mt19937 random(7);
  DecodedRecords reused;
  for (int payload = 0; payload < 200; ++payload) {
    const std::uint8_t codec = payload % 3 == 0 ? kCodec8 : kCodec8Extended;
    std::vector<AVLRecord> records(1 + payload % 4);
    std::vector<Record> expected;
    for (AVLRecord& r : records) {
      // Half of the records repeat the ids of the one before (with new
      // values and widths), some swap two of them, the others shuffle
      // them, and of those some bring fewer ids or one of them twice.
      const int change = static_cast<int>(random() % 8);
      if (change == 4) std::swap(ids[random() % ids.size()], ids[random() % ids.size()]);
      if (change > 4) std::shuffle(ids.begin(), ids.end(), random);
      const std::size_t count = change > 5 ? 1 + random() % ids.size() : ids.size();
      std::map<std::string, std::string> io;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t id = codec == kCodec8 ? ids[i] % 256 : ids[i];
        const std::uint64_t value = random() % 100000;
        // The same width mostly, so that the record before's order holds.
        r.io.push_back({id, change == 3 ? std::size_t{1} << (random() % 4) : std::size_t{1} << (id % 4), value});
      }
      if (change == 7) r.io.push_back({r.io.front().id, 8, 424242});
      // What a map makes of them in the order of the groups: the last one counts.
      std::vector<FixedIO> inFrameOrder;
      for (const std::size_t width : {1, 2, 4, 8})
        for (const FixedIO& e : r.io)
          if (e.width == width) inFrameOrder.push_back(e);
      for (FixedIO& e : inFrameOrder) {
        const std::uint64_t mask = e.width == 8 ? ~0ULL : (std::uint64_t{1} << (8 * e.width)) - 1;
        e.value &= mask;
        const AVLID* row = findAVLID(e.id);
        std::string text = std::to_string(e.value);
        if (row && row->type == AVLType::Signed) {
          const std::uint64_t sign = std::uint64_t{1} << (8 * e.width - 1);
          text = std::to_string(static_cast<std::int64_t>((e.value ^ sign) - sign));
        }
        io[std::to_string(e.id)] = text;
      }
      expected.push_back(expectedRecord(r, io));
    }
    const std::string data = bareData(codec, records);
    ASSERT_TRUE(decodeCodecBinary(payload % 2 ? frameOf(data) : data, reused).has_value()) << payload;
    ASSERT_EQ(toRecords(reused), expected) << payload;
  }
  // A payload that fails after its records were read leaves none behind.
  EXPECT_FALSE(decodeCodecBinary(bareData(kCodec8Extended, {AVLRecord{}, AVLRecord{}}, 3), reused).has_value());
  EXPECT_TRUE(reused.empty());
}

TEST(IsCodecBinary, FirstBytesDecide) {
  struct Case {
    std::string payload;
    bool binary;
  };
  const Case cases[] = {
      {std::string(4, '\0'), true},
      {std::string("\0\0\0\0{}", 6), true},
      {"\x08", true},
      {"\x8E\x01", true},
      {std::string("\0\0\0", 3), false},
      {std::string("\0\x01\xff\xfe", 4), false},
      {"\x10", false},
      {"", false},
      {"{\"ts\":1}", false},
      {"[]", false},
      {" \x08", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCodecBinary(c.payload), c.binary) << ::testing::PrintToString(c.payload);
}

}  // namespace
}  // namespace rovelog
