#pragma once

// What both stores share of the events reads: the filter of an EventQuery as
// SQL with numbered parameters ($1, $2, ..., which both bind by index), and
// the events table's columns turned into StoredEvent. `Columns` reads column
// n of the row at hand as record_columns.hpp describes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/shared_sql.hpp"
#include "store/store.hpp"

namespace rovelog {

// The WHERE clause of a query ("" without filters) and the values of its
// parameters, $1 first. Only the filters that are set take part, so that
// each combination is a statement of its own that the planner can lay on
// the index that fits it.
struct EventFilterSQL {
  std::string where;
  std::vector<std::variant<std::string_view, std::int64_t>> params;  // views into the query
  // The number of the next parameter: the limit's, then the offset's.
  int next() const { return static_cast<int>(params.size()) + 1; }
};

inline EventFilterSQL eventFilterSQL(const EventQuery& q) {
  EventFilterSQL f;
  const auto add = [&f](std::string_view condition, std::variant<std::string_view, std::int64_t> value) {
    f.where += f.params.empty() ? " WHERE " : " AND ";
    f.where += condition;
    f.where += std::to_string(f.params.size() + 1);
    f.params.push_back(value);
  };
  if (!q.imei.empty()) add("imei = $", std::string_view(q.imei));
  if (!q.type.empty()) add("type = $", std::string_view(q.type));
  if (q.fromMs) add("ts >= $", *q.fromMs);
  if (q.toMs) add("ts < $", *q.toMs);
  return f;
}

// The text of a read: the columns, the filter, the order, and the limit and
// offset as the two parameters after the filter's.
inline std::string eventsSQL(const EventFilterSQL& f) {
  std::string text = sql::kEventColumns;
  text += f.where;
  text += sql::kEventsOrder;
  text += " LIMIT $" + std::to_string(f.next()) + " OFFSET $" + std::to_string(f.next() + 1);
  return text;
}

inline std::string countEventsSQL(const EventFilterSQL& f) { return sql::kCountEvents + f.where; }

// Columns 0 to 6 as sql::kEventColumns selects them (id, imei, record_id, ts,
// type, details, created_at).
template <class Columns>
StoredEvent readEventColumns(const Columns& c) {
  StoredEvent e;
  e.id = c.integer(0);
  e.imei = std::string(c.text(1));
  e.recordID = c.optionalInteger(2);
  e.ts = c.integer(3);
  e.type = std::string(c.text(4));
  e.details = std::string(c.text(5));
  e.createdAt = std::string(c.text(6));
  return e;
}

}  // namespace rovelog
