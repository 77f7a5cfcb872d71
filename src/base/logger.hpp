#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value pair of a log line. The value keeps its kind so that it can be
// written as the line format asks: texts quoted only when needed, truth values as
// true/false, integers in decimal, errors as their message, text lists in brackets.
class Field {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, std::vector<std::string>>;

  Field(std::string_view key, std::string_view v) : key_(key), value_(std::string(v)) {}
  Field(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Field(std::string_view key, const char* v) : key_(key), value_(std::string(v)) {}
  Field(std::string_view key, bool v) : key_(key), value_(v) {}
  Field(std::string_view key, double v) : key_(key), value_(v) {}
  Field(std::string_view key, const Error& e) : key_(key), value_(e.message) {}
  Field(std::string_view key, std::vector<std::string> v) : key_(key), value_(std::move(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Field(std::string_view key, I v) : key_(key), value_(static_cast<std::int64_t>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Field(std::string_view key, I v) : key_(key), value_(static_cast<std::uint64_t>(v)) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

class HeldLines;

// The structured service logger: one line per entry,
//   time=<local time> level=<LEVEL> msg=<message> key=value ...
// Each line is formatted completely and then written with a single locked write,
// so lines of different threads never mix.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  explicit Logger(Level min = Level::Info);
  // Writes every formatted line (with its line end) to `sink`.
  explicit Logger(Sink sink, Level min = Level::Info);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return level >= min_; }

  void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
  void log(Level level, std::string_view msg, const std::vector<Field>& fields);
  void debug(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::Debug, msg, fields); }
  void info(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::Info, msg, fields); }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::Warn, msg, fields); }
  void error(std::string_view msg, std::initializer_list<Field> fields = {}) { log(Level::Error, msg, fields); }

 private:
  friend class HeldLines;
  void emit(Level level, std::string_view msg, const Field* begin, const Field* end);
  void write(std::string_view line);

  Sink sink_;
  Level min_;
  std::mutex mutex_;
};

// Lines logged on one thread and written by another. Work that a network
// thread hands to a busy thread (the one that stores every publish) logs
// there; the network thread writes those lines just before it acts on the
// work's result. The write then costs the busy thread nothing, and each line
// still comes out before what follows from it (an acknowledgement, say).
// Every line keeps the time it was logged at.
class HeldLines {
 public:
  HeldLines() = default;
  HeldLines(HeldLines&& other) noexcept : lines_(std::exchange(other.lines_, {})) {}
  HeldLines& operator=(HeldLines&& other) noexcept;
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  // Lines not written yet are written now: none is ever dropped.
  ~HeldLines() { write(); }

  // Writes every held line through the logger it was logged with, in the
  // order they were logged, and holds nothing afterwards.
  void write();
  bool empty() const { return lines_.empty(); }

 private:
  friend class Logger;
  friend class LogHold;
  std::vector<std::pair<Logger*, std::string>> lines_;
};

// While one of these lives, every line its thread logs (through any logger,
// at any level) is held in it instead of written. release() hands them over
// and ends the holding; otherwise they are written when it ends. Holds nest:
// the innermost one holds, and the outer one resumes when it ends.
class LogHold {
 public:
  LogHold();
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  // What this thread logged since the hold began; lines logged from now on
  // go where they went before the hold.
  HeldLines release();

 private:
  HeldLines held_;
  HeldLines* outer_;
  bool holding_ = true;
};

// Appends `value` to `out` as the line format writes a value: bare, or in double
// quotes with backslash escapes when it is empty or holds a blank, '=', '"', a
// control or other non-printing character, or invalid UTF-8.
void appendLogValue(std::string& out, std::string_view value);

// The time field's text for a point in time: local time as
// YYYY-MM-DDTHH:MM:SS.mmm followed by +hh:mm / -hh:mm, or Z for UTC.
std::string logTimestamp(std::int64_t unix_millis);

}  // namespace base
