// The JSON scanner: one pass over the text that checks it and records each
// value on a tape; json_value.cpp reads the values off it.

#include "base/json.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace base::json {

using detail::Token;
using detail::hexValue;
using detail::kPlainStringByte;

namespace {

constexpr std::uint32_t kNoContainer = std::numeric_limits<std::uint32_t>::max();

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips string bytes eight at a time while a whole word is plain (no quote,
// backslash, control or non-ASCII byte); the byte loop does the rest.
const char* skipPlainWords(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w;
    if (special & kHighBits) break;
    p += 8;
  }
  return p;
}

std::string_view reason(ErrorCode code) {
  switch (code) {
    case ErrorCode::Empty: return "leere Eingabe";
    case ErrorCode::UnexpectedEnd: return "unerwartetes Ende der Eingabe";
    case ErrorCode::UnexpectedChar: return "unerwartetes Zeichen";
    case ErrorCode::TrailingText: return "weiterer Text nach dem JSON-Wert";
    case ErrorCode::BadNumber: return "ungültige Zahl";
    case ErrorCode::BadEscape: return "ungültige Escape-Sequenz in Zeichenkette";
    case ErrorCode::ControlInString: return "Steuerzeichen in Zeichenkette";
    case ErrorCode::TooDeep: return "Verschachtelung tiefer als erlaubt";
    case ErrorCode::TooLarge: return "Eingabe zu groß";
    case ErrorCode::WrongKind: return "unerwartete Art von Wert";
  }
  return "unbekannter Fehler";
}

// One pass over the text. Open containers are chained through their `next`
// field (pointing at the enclosing container) until they close, so nesting
// needs neither recursion nor a separate stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    constexpr std::size_t kBytesPerTokenGuess = 5;  // typical of tracker payloads; the tape grows if needed
    tape_.reserve(text.size() / kBytesPerTokenGuess + 4);
  }

  bool run() {
    skipSpace();
    if (p_ == end_) return fail(ErrorCode::Empty);
    for (;;) {
      // A value is expected at p_.
      bool opened = false;
      if (!scanValue(opened)) return false;
      if (opened) {
        skipSpace();
        if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
        if (*p_ == closer()) {
          ++p_;
          closeContainer();
        } else {
          if (tape_[open_].kind == Kind::Object && !scanKey()) return false;
          continue;
        }
      }
      // A value is complete: move on to the next one, closing containers.
      for (;;) {
        skipSpace();
        if (open_ == kNoContainer) return p_ == end_ || fail(ErrorCode::TrailingText);
        if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          if (tape_[open_].kind == Kind::Object && !scanKey()) return false;
          break;
        }
        if (*p_ != closer()) return fail(ErrorCode::UnexpectedChar);
        ++p_;
        closeContainer();
      }
    }
  }

  std::vector<Token> takeTape() { return std::move(tape_); }

  Error error() const {
    return Error(fmt::format("ungültiges JSON an Position {}: {}", errorAt_, reason(code_)),
                 std::string(kErrorDomain), static_cast<int>(code_));
  }

 private:
  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - begin_); }

  bool fail(ErrorCode code) { return failAt(code, p_); }
  bool failAt(ErrorCode code, const char* at) {
    code_ = code;
    errorAt_ = static_cast<std::size_t>(at - begin_);
    return false;
  }

  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  char closer() const { return tape_[open_].kind == Kind::Object ? '}' : ']'; }

  [[gnu::always_inline]] void push(Kind kind, const char* start, std::uint8_t flag) {
    const auto index = static_cast<std::uint32_t>(tape_.size());
    tape_.push_back(Token{offset(start), offset(p_), index + 1, kind, flag});
  }

  void closeContainer() {
    Token& t = tape_[open_];
    t.end = offset(p_);
    open_ = t.next;
    t.next = static_cast<std::uint32_t>(tape_.size());
    --depth_;
  }

  bool scanValue(bool& opened) {
    if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
    switch (*p_) {
      case '{':
      case '[': {
        if (depth_ == kMaxDepth) return fail(ErrorCode::TooDeep);
        ++depth_;
        const auto index = static_cast<std::uint32_t>(tape_.size());
        tape_.push_back(Token{offset(p_), 0, open_, *p_ == '{' ? Kind::Object : Kind::Array, 0});
        open_ = index;
        ++p_;
        opened = true;
        return true;
      }
      case '"': return scanString();
      case 't': return scanLiteral("true", Kind::Boolean, 1);
      case 'f': return scanLiteral("false", Kind::Boolean, 0);
      case 'n': return scanLiteral("null", Kind::Null, 0);
      default:
        if (*p_ == '-' || isDigit(*p_)) return scanNumber();
        return fail(ErrorCode::UnexpectedChar);
    }
  }

  bool scanKey() {
    if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
    if (*p_ != '"') return fail(ErrorCode::UnexpectedChar);
    if (!scanString()) return false;
    skipSpace();
    if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
    if (*p_ != ':') return fail(ErrorCode::UnexpectedChar);
    ++p_;
    skipSpace();
    return true;
  }

  bool scanLiteral(std::string_view word, Kind kind, std::uint8_t flag) {
    const char* start = p_;
    for (char c : word) {
      if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
      if (*p_ != c) return fail(ErrorCode::UnexpectedChar);
      ++p_;
    }
    push(kind, start, flag);
    return true;
  }

  bool scanDigits() {
    if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
    if (!isDigit(*p_)) return fail(ErrorCode::BadNumber);
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return true;
  }

  bool scanNumber() {
    const char* start = p_;
    std::uint8_t fractional = 0;
    if (*p_ == '-') ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!scanDigits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      fractional = 1;
      if (!scanDigits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      fractional = 1;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!scanDigits()) return false;
    }
    push(Kind::Number, start, fractional);
    return true;
  }

  bool scanString() {
    const char* start = p_++;
    std::uint8_t needsDecoding = 0;
    for (;;) {
      // Short strings (most keys and values) end within the byte loop; long
      // ones go on a word at a time.
      constexpr std::ptrdiff_t kByteLoopLength = 16;
      const char* limit = end_ - p_ > kByteLoopLength ? p_ + kByteLoopLength : end_;
      while (p_ != limit && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == limit && p_ != end_) {
        p_ = skipPlainWords(p_, end_);
        while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      }
      if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        push(Kind::String, start, needsDecoding);
        return true;
      }
      if (c == '\\') {
        needsDecoding = 1;
        if (!scanEscape()) return false;
        continue;
      }
      if (c < 0x20) return fail(ErrorCode::ControlInString);
      const UTF8Char u = decodeUTF8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (!u.valid) needsDecoding = 1;  // tolerated; decoded as U+FFFD
      p_ += u.len;
    }
  }

  bool scanEscape() {
    const char* backslash = p_++;
    if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p_; return true;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return fail(ErrorCode::UnexpectedEnd);
          if (hexValue(*p_) < 0) return failAt(ErrorCode::BadEscape, backslash);
        }
        return true;
      default: return failAt(ErrorCode::BadEscape, backslash);
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Token> tape_;
  std::uint32_t open_ = kNoContainer;
  std::size_t depth_ = 0;
  ErrorCode code_ = ErrorCode::Empty;
  std::size_t errorAt_ = 0;
};

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  if (text.size() > kMaxTextSize)
    return fail(Error(fmt::format("ungültiges JSON an Position 0: {}", reason(ErrorCode::TooLarge)),
                      std::string(kErrorDomain), static_cast<int>(ErrorCode::TooLarge)));
  Scanner scanner(text);
  if (!scanner.run()) return fail(scanner.error());
  return Document(text, scanner.takeTape());
}

bool isValid(std::string_view text) {
  if (text.size() > kMaxTextSize) return false;
  Scanner scanner(text);
  return scanner.run();
}

}  // namespace base::json
