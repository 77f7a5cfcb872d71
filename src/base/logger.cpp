/*
 * Turns log calls into finished text lines and passes them to a sink. A call below the minimum
 * level is dropped first; otherwise the line is built in full, and a thread-local pointer then
 * decides whether it is written under the logger's mutex or stored in the thread's current hold.
 * Stored lines keep a pointer to their logger, so the logger must outlive them. Holds form a stack
 * through their saved outer pointers and must end in the reverse order of their start, on the
 * thread that began them.
 */
#include "base/logger.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

// Where this thread's lines go instead of the sink, while a LogHold lives.
thread_local HeldLines* tHeld = nullptr;

constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = 6;

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  // A replacement character usually stands for bytes that were lost, so it is
  // marked by quotes just like the invalid bytes themselves.
  const bool plain = walkUTF8(
      v, [](unsigned char b) { return !(b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F); },
      [](const UTF8Char& c, std::string_view) { return c.valid && c.cp != kReplacementChar && isPrintable(c.cp); });
  return !plain;
}

// Numbers with a fraction as the shortest text that reads back the same: plain
// for exponents from -4 to 5, otherwise in e-notation with at least two exponent
// digits.
std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  const auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(sci.ptr - buf.data()));
  std::string_view expText = text.substr(text.find('e') + 1);
  // from_chars takes no plus sign, so without this the exponent of 1.5e+06 would stay 0.
  if (expText.front() == '+') expText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  // 1500000 has exponent 6 and stays 1.5e+06, while 0.00012 has exponent -4 and is written plain.
  // The range also keeps the fixed text well within buf.
  if (exponent < kMinPlainExponent || exponent >= kMaxPlainExponent) return std::string(text);
  const auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), static_cast<std::size_t>(fixed.ptr - buf.data()));
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void appendField(std::string& out, const Field& f) {
  out.push_back(' ');
  out += f.key();
  out.push_back('=');
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendLogValue(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendLogValue(out, formatDouble(v));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string list = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) list.push_back(' ');
            list += v[i];
          }
          list.push_back(']');
          // The list is quoted as a whole, and only when needed: a single element a gives [a],
          // while a and b give "[a b]" because of the blank.
          appendLogValue(out, list);
        } else {
          out += fmt::format("{}", v);
        }
      },
      f.value());
}

}  // namespace

void appendLogValue(std::string& out, std::string_view value) {
  if (needsQuoting(value))
    appendQuoted(out, value);
  else
    out += value;
}

std::string logTimestamp(std::int64_t unix_millis) {
  std::int64_t secs = unix_millis / 1000;
  std::int64_t ms = unix_millis % 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives 0 s and -1 ms, which
  // becomes -1 s and 999 ms.
  if (ms < 0) ms += 1000, secs -= 1;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is split off first, so hours and minutes are both positive: 19800 gives 19800 /
    // 3600 = 5 and 1800 / 60 = 30, hence +05:30.
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

// A failing log stream leaves nowhere to report its failure: it is dropped.
Logger::Logger(Level min)
    : sink_([](std::string_view line) { (void)writeAll(STDERR_FILENO, line, "stderr"); }), min_(min) {}

Logger::Logger(Sink sink, Level min) : sink_(std::move(sink)), min_(min) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  emit(level, msg, fields.begin(), fields.end());
}

void Logger::log(Level level, std::string_view msg, const std::vector<Field>& fields) {
  emit(level, msg, fields.data(), fields.data() + fields.size());
}

void Logger::emit(Level level, std::string_view msg, const Field* begin, const Field* end) {
  if (!enabled(level)) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = "time=";
  line += logTimestamp(now);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendLogValue(line, msg);
  for (const Field* f = begin; f != end; ++f) appendField(line, *f);
  line.push_back('\n');
  if (tHeld) {
    tHeld->lines_.emplace_back(this, std::move(line));
    return;
  }
  write(line);
}

// The mutex stays locked while the sink runs and is not recursive, so a sink must not log through
// the same logger unless a hold catches that line.
void Logger::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  sink_(line);
}

HeldLines& HeldLines::operator=(HeldLines&& other) noexcept {
  if (this != &other) {
    // Lines already held here go out before the new ones replace them. The exchange then leaves
    // other empty, so its destructor does not write the same lines again.
    write();
    lines_ = std::exchange(other.lines_, {});
  }
  return *this;
}

void HeldLines::write() {
  // Goes straight to the logger's write, past tHeld, so a hold on this thread does not catch the
  // lines a second time.
  for (auto& [logger, line] : lines_) logger->write(line);
  lines_.clear();
}

LogHold::LogHold() : outer_(tHeld) { tHeld = &held_; }

LogHold::~LogHold() {
  // After release() the pointer is already restored and may belong to another hold by now, so it
  // is left alone.
  if (holding_) tHeld = outer_;
  // held_ writes what is left as it goes.
}

HeldLines LogHold::release() {
  // A second call skips this and returns no lines, since the first one's move emptied held_.
  if (holding_) {
    tHeld = outer_;
    holding_ = false;
  }
  return std::move(held_);
}

}  // namespace base
