#pragma once

// The columns of the commands table as the reads of both stores turn them
// into StoredCommand. `Columns` reads column n of the row at hand as
// record_columns.hpp describes.

#include <string>

#include "store/store.hpp"

namespace rovelog {

// Columns 0 to 10 as sql::kCommandColumns selects them.
template <class Columns>
StoredCommand readCommandColumns(const Columns& c) {
  StoredCommand cmd;
  cmd.id = c.integer(0);
  cmd.imei = std::string(c.text(1));
  cmd.text = std::string(c.text(2));
  cmd.who = std::string(c.text(3));
  cmd.createdMs = c.integer(4);
  cmd.publishedMs = c.optionalInteger(5);
  cmd.deliveredMs = c.optionalInteger(6);
  cmd.answeredMs = c.optionalInteger(7);
  // An answer is written together with its time; without one the column is NULL.
  if (cmd.answeredMs) cmd.answer = std::string(c.text(8));
  cmd.answerRawID = c.optionalInteger(9);
  cmd.state = std::string(c.text(10));
  return cmd;
}

}  // namespace rovelog
