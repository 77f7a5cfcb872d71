#pragma once

// Primitive data types of the MQTT wire format: big-endian integers, variable
// byte integers and length-prefixed strings. Internal to the codec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt::wire {

// Reads primitives from a packet body. Every read returns nullopt once the
// data is used up; the reader never reads past its end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  std::size_t remaining() const { return data_.size(); }

  std::optional<std::uint8_t> byte();
  std::optional<std::uint16_t> twoByteInteger();
  std::optional<std::uint32_t> fourByteInteger();
  // At most four bytes; a fifth continuation is nullopt like a truncation.
  std::optional<std::uint32_t> variableByteInteger();
  // A two-byte length followed by that many bytes (binary data and UTF-8
  // strings alike; the caller validates the text).
  std::optional<std::string_view> lengthPrefixed();
  std::optional<std::string_view> take(std::size_t count);
  std::string_view rest();

 private:
  std::string_view data_;
};

// Writes primitives, or only counts their bytes when it has no output, so one
// code path both sizes and writes a packet.
class Writer {
 public:
  Writer() = default;  // counting only
  explicit Writer(std::string& out) : out_(&out) {}

  std::size_t size() const { return size_; }
  // False once a string longer than two bytes can say or an integer beyond
  // four variable bytes was written.
  bool valid() const { return !overflow_; }

  void byte(std::uint8_t value);
  void twoByteInteger(std::uint16_t value);
  void fourByteInteger(std::uint32_t value);
  void variableByteInteger(std::uint32_t value);
  void bytes(std::string_view value);
  void lengthPrefixed(std::string_view value);

 private:
  std::string* out_ = nullptr;
  std::size_t size_ = 0;
  bool overflow_ = false;
};

std::size_t variableByteIntegerSize(std::uint32_t value);

// Well-formed UTF-8 without U+0000, as every MQTT string must be
// [MQTT-1.5.3-1] [MQTT-1.5.4-1] [MQTT-1.5.4-2] [MQTT-1.5.3-2].
bool isValidMQTTString(std::string_view text);

}  // namespace mqtt::wire
