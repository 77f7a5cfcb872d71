#include "tracker/avl_ids.hpp"

#include <algorithm>
#include <charconv>

namespace rovelog {

const AVLID* findAVLID(std::uint32_t id) {
  const auto table = avlIDs();
  const auto it = std::lower_bound(table.begin(), table.end(), id,
                                   [](const AVLID& row, std::uint32_t key) { return row.id < key; });
  return it != table.end() && it->id == id ? &*it : nullptr;
}

const AVLID* findAVLID(std::string_view key) {
  // Only the canonical decimal form names an id: no sign, no leading zero.
  if (key.empty() || key.size() > 9 || key.front() < '0' || key.front() > '9') return nullptr;
  if (key.size() > 1 && key.front() == '0') return nullptr;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (ec != std::errc{} || end != key.data() + key.size()) return nullptr;
  return findAVLID(id);
}

}  // namespace rovelog
