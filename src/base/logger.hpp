#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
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
  void emit(Level level, std::string_view msg, const Field* begin, const Field* end);

  Sink sink_;
  Level min_;
  std::mutex mutex_;
};

// Appends `value` to `out` as the line format writes a value: bare, or in double
// quotes with backslash escapes when it is empty or holds a blank, '=', '"', a
// control or other non-printing character, or invalid UTF-8.
void appendLogValue(std::string& out, std::string_view value);

// The time field's text for a point in time: local time as
// YYYY-MM-DDTHH:MM:SS.mmm followed by +hh:mm / -hh:mm, or Z for UTC.
std::string logTimestamp(std::int64_t unix_millis);

}  // namespace base
