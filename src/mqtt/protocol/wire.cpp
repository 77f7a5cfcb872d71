#include "mqtt/protocol/wire.hpp"

#include "base/utf8.hpp"

namespace mqtt::wire {

namespace {
constexpr std::uint8_t kContinuationBit = 0x80;
constexpr std::uint8_t kValueBits = 0x7F;
constexpr int kMaxVariableByteIntegerBytes = 4;
constexpr std::uint32_t kMaxVariableByteInteger = 268'435'455;
constexpr std::size_t kMaxLengthPrefixed = 65'535;
}  // namespace

std::optional<std::uint8_t> Reader::byte() {
  if (data_.empty()) return std::nullopt;
  const auto value = static_cast<std::uint8_t>(data_.front());
  data_.remove_prefix(1);
  return value;
}

std::optional<std::uint16_t> Reader::twoByteInteger() {
  if (data_.size() < 2) return std::nullopt;
  const auto value = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data_[0]) << 8) |
                                                static_cast<std::uint8_t>(data_[1]));
  data_.remove_prefix(2);
  return value;
}

std::optional<std::uint32_t> Reader::fourByteInteger() {
  if (data_.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(data_[i]);
  data_.remove_prefix(4);
  return value;
}

std::optional<std::uint32_t> Reader::variableByteInteger() {
  std::uint32_t value = 0;
  for (int i = 0; i < kMaxVariableByteIntegerBytes; ++i) {
    const auto b = byte();
    if (!b) return std::nullopt;
    value |= static_cast<std::uint32_t>(*b & kValueBits) << (7 * i);
    if ((*b & kContinuationBit) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Reader::lengthPrefixed() {
  const auto length = twoByteInteger();
  if (!length) return std::nullopt;
  return take(*length);
}

std::optional<std::string_view> Reader::take(std::size_t count) {
  if (data_.size() < count) return std::nullopt;
  const auto part = data_.substr(0, count);
  data_.remove_prefix(count);
  return part;
}

std::string_view Reader::rest() {
  const auto part = data_;
  data_ = {};
  return part;
}

void Writer::byte(std::uint8_t value) {
  if (out_) out_->push_back(static_cast<char>(value));
  ++size_;
}

void Writer::twoByteInteger(std::uint16_t value) {
  byte(static_cast<std::uint8_t>(value >> 8));
  byte(static_cast<std::uint8_t>(value));
}

void Writer::fourByteInteger(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(value >> shift));
}

void Writer::variableByteInteger(std::uint32_t value) {
  if (value > kMaxVariableByteInteger) overflow_ = true;
  do {
    auto b = static_cast<std::uint8_t>(value & kValueBits);
    value >>= 7;
    if (value != 0) b |= kContinuationBit;
    byte(b);
  } while (value != 0);
}

void Writer::bytes(std::string_view value) {
  if (out_) out_->append(value);
  size_ += value.size();
}

void Writer::lengthPrefixed(std::string_view value) {
  if (value.size() > kMaxLengthPrefixed) overflow_ = true;
  twoByteInteger(static_cast<std::uint16_t>(value.size()));
  bytes(value);
}

std::size_t variableByteIntegerSize(std::uint32_t value) {
  std::size_t size = 1;
  while (value > kValueBits) {
    value >>= 7;
    ++size;
  }
  return size;
}

bool isValidMQTTString(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    const base::UTF8Char c = base::decodeUTF8(text, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

}  // namespace mqtt::wire
