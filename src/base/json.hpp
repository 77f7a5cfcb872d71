#pragma once

// A validating JSON scanner (RFC 8259) that records every value of a text on a
// flat tape in one pass, without recursion. Values keep a view of their exact
// bytes in the input, so callers can copy numbers and nested JSON text byte for
// byte. Bytes inside strings that are not valid UTF-8 are tolerated; decoded
// text replaces each of them with U+FFFD.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base::json {

// Deeper nesting fails the scan. The scanner needs no stack for nesting; the
// bound protects consumers: indenting a text costs its depth squared in blanks.
inline constexpr std::size_t kMaxDepth = 1000;
// Offsets on the tape are 32-bit; longer texts are refused.
inline constexpr std::size_t kMaxTextSize = 0xFFFFFFF0u;

// What went wrong; Error::code of a scan failure holds one of these.
enum class ErrorCode : int {
  Empty = 1,         // nothing but white space
  UnexpectedEnd,     // the text ends inside a value
  UnexpectedChar,    // a byte that cannot start or continue what is expected
  TrailingText,      // something follows the one value
  BadNumber,         // a number outside the RFC 8259 grammar
  BadEscape,         // an unknown backslash escape or a malformed \u escape
  ControlInString,   // an unescaped control character inside a string
  TooDeep,           // nesting beyond kMaxDepth
  TooLarge,          // text longer than kMaxTextSize
  WrongKind,         // well-formed, but not the kind of value the reader needs
};

inline constexpr std::string_view kErrorDomain = "json";

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

namespace detail {
struct Token {
  std::uint32_t begin;  // offset of the value's first byte
  std::uint32_t end;    // offset past the value's last byte
  std::uint32_t next;   // tape index past this value and everything inside it
  Kind kind;
  // number: 1 when written with a fraction or exponent;
  // string: 1 when the text needs decoding (escapes or invalid UTF-8);
  // boolean: 1 for true.
  std::uint8_t flag;
};
}  // namespace detail

class Value;

// One object member: the key (a string Value) and its value.
struct Member {
  Value key() const;
  Value value() const;

  const detail::Token* tape_;
  std::uint32_t index_;  // tape index of the key
  const char* text_;
};

// A cheap view of one value on a Document's tape. Valid while the Document
// and the scanned text live.
class Value {
 public:
  Value(const detail::Token* tape, std::uint32_t index, const char* text)
      : tape_(tape), index_(index), text_(text) {}

  Kind kind() const { return tok().kind; }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Boolean; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // The exact bytes of the value in the scanned text (strings with quotes).
  std::string_view raw() const { return {text_ + tok().begin, text_ + tok().end}; }
  // Byte offset of the value in the scanned text.
  std::size_t offset() const { return tok().begin; }

  // true for `true`; false for everything else.
  bool boolean() const { return kind() == Kind::Boolean && tok().flag != 0; }

  // A number written without fraction or exponent.
  bool isInteger() const { return kind() == Kind::Number && tok().flag == 0; }
  // The integer, when isInteger() and it fits in 64 signed bits.
  std::optional<std::int64_t> int64() const;
  // The nearest double of a number; absent when its magnitude is too large for
  // a double (a tiny value becomes zero) or the value is no number.
  std::optional<double> number() const;

  // The decoded text of a string (empty for other kinds): escapes resolved,
  // each invalid UTF-8 byte and each unpaired surrogate escape as U+FFFD.
  std::string string() const;
  // The same, appended to `out`.
  void appendString(std::string& out) const;
  // The decoded text without copying when the string needs no decoding;
  // otherwise decoded into `scratch` (overwritten) and viewed there.
  std::string_view stringView(std::string& scratch) const;

  // Elements of an array, members of an object (document order, duplicates
  // kept); empty ranges for other kinds.
  class Elements;
  class Members;
  Elements elements() const;
  Members members() const;
  // The value of the last member named `key` (decoded key compared exactly).
  std::optional<Value> find(std::string_view key) const;

 private:
  const detail::Token& tok() const { return tape_[index_]; }

  const detail::Token* tape_;
  std::uint32_t index_;
  const char* text_;
};

inline Value Member::key() const { return {tape_, index_, text_}; }
inline Value Member::value() const { return {tape_, index_ + 1, text_}; }

namespace detail {

// The items of an array or an object on the tape, in document order. Each
// item's token (for a member: its value's, one past the key) links to the
// next item; `kLinkOffset` says which token holds that link.
template <class Item, std::uint32_t kLinkOffset>
class TapeRange {
 public:
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Token* tape, std::uint32_t index, const char* text) : tape_(tape), index_(index), text_(text) {}
    Item operator*() const { return {tape_, index_, text_}; }
    iterator& operator++() {
      index_ = tape_[index_ + kLinkOffset].next;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    const Token* tape_ = nullptr;
    std::uint32_t index_ = 0;
    const char* text_ = nullptr;
  };
  TapeRange(const Token* tape, std::uint32_t first, std::uint32_t last, const char* text)
      : tape_(tape), first_(first), last_(last), text_(text) {}
  iterator begin() const { return {tape_, first_, text_}; }
  iterator end() const { return {tape_, last_, text_}; }
  bool empty() const { return first_ == last_; }

 private:
  const Token* tape_;
  std::uint32_t first_;
  std::uint32_t last_;
  const char* text_;
};

}  // namespace detail

class Value::Elements : public detail::TapeRange<Value, 0> {
 public:
  using TapeRange::TapeRange;
};

// A member's link is on its value, past the key.
class Value::Members : public detail::TapeRange<Member, 1> {
 public:
  using TapeRange::TapeRange;
};

// The scan of one text holding exactly one JSON value. Refers to the text, which
// must outlive the Document and every Value taken from it.
class Document {
 public:
  // Fails with domain "json", code ErrorCode and a message
  // "ungültiges JSON an Position <byte offset>: <reason>".
  static Result<Document> parse(std::string_view text);

  Value root() const { return {tape_.data(), 0, text_.data()}; }
  std::string_view text() const { return text_; }

 private:
  Document(std::string_view text, std::vector<detail::Token> tape)
      : text_(text), tape_(std::move(tape)) {}

  std::string_view text_;
  std::vector<detail::Token> tape_;
};

inline std::string_view Value::stringView(std::string& scratch) const {
  if (kind() != Kind::String) return {};
  if (tok().flag == 0) return {text_ + tok().begin + 1, text_ + tok().end - 1};
  scratch.clear();
  appendString(scratch);
  return scratch;
}

inline Value::Elements Value::elements() const {
  if (kind() != Kind::Array) return {tape_, index_, index_, text_};
  return {tape_, index_ + 1, tok().next, text_};
}

inline Value::Members Value::members() const {
  if (kind() != Kind::Object) return {tape_, index_, index_, text_};
  return {tape_, index_ + 1, tok().next, text_};
}

// The German name of a kind for messages ("Objekt", "Zahl", ...).
std::string_view kindName(Kind kind);

// The error of a reader that needs another kind of value than `found`, e.g.
// "ungültiges JSON an Position 7: Objekt erwartet, Zahl gefunden" (domain
// "json", code ErrorCode::WrongKind). `expected` names what was needed.
Error wrongKind(const Value& found, std::string_view expected);

// Whether `text` holds exactly one JSON value (the same check as parse).
bool isValid(std::string_view text);

// JSON white space: blank, tab, line feed, carriage return.
constexpr bool isSpace(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

}  // namespace base::json
