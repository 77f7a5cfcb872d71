#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace rovelog {

// How an AVL IO value is encoded by the tracker.
enum class AVLType : std::uint8_t { Unsigned, Signed, Hex, Ascii };

// What one AVL IO id means: one row of data/avl-ids.csv, embedded at build time.
struct AVLID {
  std::uint32_t id;
  std::string_view name;    // the maker's English name
  std::string_view nameDe;  // short German name; empty where the table has none
  AVLType type;
  std::uint8_t bytes;           // width in the binary codecs; 0 for variable length
  std::string_view multiplier;  // decimal text: a value in `unit` is raw × multiplier
  std::string_view unit;        // empty for states, enums, counters and identifiers
  std::string_view group;

  // The German name where there is one, else the English one.
  std::string_view displayName() const { return nameDe.empty() ? name : nameDe; }
};

// Every known id, sorted by id.
std::span<const AVLID> avlIDs();

// The row of `id`; null for an id the table does not know.
const AVLID* findAVLID(std::uint32_t id);

// The row of an IO key as it appears in a payload ("66"); null when the key is
// not a plain decimal id or the id is unknown.
const AVLID* findAVLID(std::string_view key);

}  // namespace rovelog
