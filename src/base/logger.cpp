#include "base/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace base {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(v, i);
    if (!c.valid || !isPrintable(c.cp)) return true;
    i += c.len;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (std::size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7F)
            out += fmt::format("\\x{:02x}", b);
          else
            out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(v, i);
    if (!c.valid) {
      out += fmt::format("\\x{:02x}", b);
    } else if (!isPrintable(c.cp)) {
      if (c.cp < 0x10000)
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c.cp));
      else
        out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c.cp));
    } else {
      out.append(v.substr(i, c.len));
    }
    i += c.len;
  }
  out.push_back('"');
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
          appendLogValue(out, fmt::format("{}", v));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string list = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) list.push_back(' ');
            list += v[i];
          }
          list.push_back(']');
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
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

Logger::Logger(Level min) : sink_([](std::string_view line) { writeAll(STDERR_FILENO, line); }), min_(min) {}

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
  std::lock_guard lock(mutex_);
  sink_(line);
}

}  // namespace base
