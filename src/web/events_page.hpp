#pragma once

// The events page at "/ereignisse": the stored events, newest first,
// filtered by device, type and time range, a page at a time as the message
// list pages its messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

class Store;

inline constexpr std::int64_t kEventPageDefaultLimit = 50;
inline constexpr std::int64_t kEventPageMaxLimit = 200;
// How far around an event its map link reaches, each way.
inline constexpr std::int64_t kEventMapSpanMs = 60 * 60 * 1000;

// The template is parsed at the start of the program, so that a broken one
// stops it there rather than at the first request.
void prepareEventsTemplate();

// The page's filter as given: the texts of the request, numbers read and
// clamped as the message list reads them (a number that does not read is
// its default).
struct EventPageQuery {
  std::string imei = {};
  std::string type = {};  // an event key; empty for all
  std::string from = {};  // as typed: a datetime-local value, a date or RFC 3339
  std::string to = {};
  std::int64_t limit = kEventPageDefaultLimit;
  std::int64_t offset = 0;
};
EventPageQuery readEventPageQuery(std::string_view query);

// The URL of a page: only the parameters that are set or differ from their
// defaults, in the order imei, type, from, to, limit, offset.
std::string eventPageURL(const EventPageQuery& query);

// The map of `imei` from kEventMapSpanMs before `tsMs` to as long after.
std::string eventMapURL(std::string_view imei, std::int64_t tsMs);

// GET/HEAD /ereignisse: 400 with one line for a type no event has or a range
// that does not read.
void handleEventsPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log);

}  // namespace rovelog
