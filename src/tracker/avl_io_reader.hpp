#pragma once

// The IO elements of one binary AVL record, read into the flat records' IO
// items in the order of their keys' texts. Inline and templated on the id
// width, like the record reader that calls it per record.

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "tracker/avl_ids.hpp"
#include "tracker/avl_reader.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog::avl_detail {

// The sort key of an IO element: the textOrder of its id, and below it the
// element's place in the record (so that of equal ids the last one wins, as
// a repeated JSON key does).
constexpr unsigned kIndexBits = 24;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
// More elements than this cannot fit in one record: four fixed groups and the
// variable one, each of at most 65535 elements.
static_assert(5 * 65535 < kIndexMask);

// Which 16-bit ids the IO table declares signed, for a lookup per element
// without a search.
inline const std::bitset<65536>& signedIDs() {
  static const std::bitset<65536> ids = [] {
    std::bitset<65536> set;
    for (const AVLID& row : avlIDs())
      if (row.type == AVLType::Signed && row.id < set.size()) set.set(row.id);
    return set;
  }();
  return ids;
}

// One IO element as it lies in the payload: a fixed-size one already read
// as its number, a variable-length one as where its bytes are.
struct IOElement {
  std::uint64_t number;
  const unsigned char* bytes;
  std::uint16_t id;
  std::uint16_t length;  // the element's width, or the variable-length value's
  bool variable;         // from the variable-length group: kept as its bytes
};

// Orders ids like their decimal texts, with a cheap integer compare: the id
// scaled to five digits (so "7" comes after "66"), then the digit count (so
// "66" comes before "660", which scales alike).
inline std::uint64_t textOrder(std::uint16_t id) {
  static constexpr std::uint32_t kScale[] = {0, 10000, 1000, 100, 10, 1};
  const unsigned digits = id < 10 ? 1 : id < 100 ? 2 : id < 1000 ? 3 : id < 10000 ? 4 : 5;
  return std::uint64_t{id * kScale[digits]} << 3 | digits;
}

// Reads the IO elements of one record and appends them to the result's
// items in the order of their keys' texts, each id once. A tracker sends the
// same ids in the same order record after record, so each record leaves a
// plan: its ids in payload order and the place in the sorted items that each
// one took. A record with exactly these ids is written straight to those
// places as it is read. Any other record (or one that turns out cut off or
// miscounted) is read again from its first IO byte the general way: the
// elements are gathered, then put in order, where the previous record's
// order is tried first (when it puts this record's ids in strictly
// ascending order, that is the one sorted order, with no id twice). The
// scratch vectors stay with the thread between payloads, unless a record
// made them unusually large; one reader serves all records of a payload.
class IOReader {
 public:
  IOReader() : elements_(elementScratch()), order_(orderScratch()), plan_(planScratch()) {}
  IOReader(const IOReader&) = delete;
  IOReader& operator=(const IOReader&) = delete;
  ~IOReader() {
    constexpr std::size_t kKeptElements = 4096;
    if (elements_.capacity() > kKeptElements) elements_ = {};
    if (order_.capacity() > kKeptElements) order_ = {};
    if (plan_.ids.capacity() > kKeptElements) plan_ = {};
  }

  // IdWidth: 1 in Codec 8, 2 in Codec 8 Extended, which alone has the
  // variable-length group.
  template <std::size_t IDWidth>
  base::Status read(Reader& in, std::size_t total, std::size_t recordNumber, std::vector<IOItem>& items) {
    const Reader start = in;
    if (readPlanned<IDWidth>(in, total, items)) return {};
    in = start;
    elements_.clear();
    if (!readGroup<IDWidth, 1>(in) || !readGroup<IDWidth, 2>(in) || !readGroup<IDWidth, 4>(in) ||
        !readGroup<IDWidth, 8>(in)) [[unlikely]]
      return failure_;
    if constexpr (IDWidth == 2) {
      constexpr std::size_t kIDAndLength = 4;
      if (auto ok = in.need(IDWidth, "Anzahl der IO-Elemente variabler Länge"); !ok) return ok;
      const auto count = static_cast<std::size_t>(in.take<IDWidth>());
      for (std::size_t i = 0; i < count; ++i) {
        if (auto ok = in.need(kIDAndLength, "IO-Element variabler Länge"); !ok) return ok;
        const auto id = static_cast<std::uint16_t>(in.take<2>());
        const auto length = static_cast<std::uint16_t>(in.take<2>());
        if (auto ok = in.need(length, "Wert eines IO-Elements variabler Länge"); !ok) return ok;
        elements_.push_back(IOElement{0, in.skip(length), id, length, true});
      }
    }
    if (elements_.size() != total)
      return base::fail(avlError(AVLError::IOCountMismatch,
                                 fmt::format("Datensatz {}: IO-Anzahl {} passt nicht zu {} IO-Elementen",
                                             recordNumber, total, elements_.size())));
    sortElements();
    emit(items);
    makePlan();
    return {};
  }

 private:
  // What the last record read the general way leaves for the next: valid
  // when it had no id twice.
  struct Plan {
    bool valid = false;
    std::vector<std::uint16_t> ids;     // in payload order
    std::vector<std::uint32_t> places;  // of each, among the record's items
    std::vector<std::uint8_t> signedAt;  // whether the IO table has each id signed
  };

  // The record by the plan; false, with `items` as it was, when it does not
  // follow it. Where the record is damaged it does not follow the plan
  // either: the general way then finds the reason.
  template <std::size_t IDWidth>
  bool readPlanned(Reader& in, std::size_t total, std::vector<IOItem>& items) {
    if (!plan_.valid || total != plan_.ids.size()) return false;
    const std::size_t base = items.size();
    items.resize(base + total);
    IOItem* out = items.data() + base;
    std::size_t position = 0;
    bool followed = readPlannedGroup<IDWidth, 1>(in, position, out) && readPlannedGroup<IDWidth, 2>(in, position, out) &&
                    readPlannedGroup<IDWidth, 4>(in, position, out) && readPlannedGroup<IDWidth, 8>(in, position, out);
    if constexpr (IDWidth == 2) {
      constexpr std::size_t kIDAndLength = 4;
      if (followed && in.has(IDWidth)) {
        const auto count = static_cast<std::size_t>(in.take<IDWidth>());
        followed = count <= total - position;
        for (std::size_t i = 0; i < count && followed; ++i, ++position) {
          followed = in.has(kIDAndLength);
          if (!followed) break;
          const auto id = static_cast<std::uint16_t>(in.take<2>());
          const auto length = static_cast<std::uint16_t>(in.take<2>());
          followed = id == plan_.ids[position] && in.has(length);
          if (!followed) break;
          IOItem& item = out[plan_.places[position]];
          item.id = id;
          item.keyIsID = true;
          item.kind = IOItem::Kind::Bytes;
          item.text = std::string_view(reinterpret_cast<const char*>(in.skip(length)), length);
        }
      } else {
        followed = false;
      }
    }
    if (followed && position == total) return true;
    items.resize(base);
    return false;
  }

  template <std::size_t IDWidth, std::size_t Width>
  bool readPlannedGroup(Reader& in, std::size_t& position, IOItem* out) const {
    if (!in.has(IDWidth)) return false;
    const auto count = static_cast<std::size_t>(in.take<IDWidth>());
    if (count > plan_.ids.size() - position || !in.has(count * (IDWidth + Width))) return false;
    const unsigned char* p = in.skip(count * (IDWidth + Width));
    for (std::size_t i = 0; i < count; ++i, ++position, p += IDWidth + Width) {
      const auto id = static_cast<std::uint16_t>(loadBigEndian<IDWidth>(p));
      if (id != plan_.ids[position]) return false;
      const std::uint64_t raw = loadBigEndian<Width>(p + IDWidth);
      // Over a zero-filled item: key and text stay empty.
      IOItem& item = out[plan_.places[position]];
      item.id = id;
      item.keyIsID = true;
      if (plan_.signedAt[position]) {
        item.kind = IOItem::Kind::Signed;
        item.number = static_cast<std::uint64_t>(signExtend(raw, Width));
      } else {
        item.kind = IOItem::Kind::Unsigned;
        item.number = raw;
      }
    }
    return true;
  }

  // The plan of the record just read the general way, from order_.
  void makePlan() {
    plan_.ids.resize(elements_.size());
    plan_.places.resize(elements_.size());
    plan_.signedAt.resize(elements_.size());
    plan_.valid = true;
    const std::bitset<65536>& signedID = signedIDs();
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::size_t index = order_[i] & kIndexMask;
      plan_.ids[index] = elements_[index].id;
      plan_.places[index] = static_cast<std::uint32_t>(i);
      plan_.signedAt[index] = signedID[elements_[index].id];
      if (i + 1 < order_.size() && order_[i + 1] >> kIndexBits == order_[i] >> kIndexBits) plan_.valid = false;
    }
  }

  // One group of fixed-size elements: its count, then id and value of each.
  // False, with the reason in failure_, when it is cut off.
  template <std::size_t IDWidth, std::size_t Width>
  bool readGroup(Reader& in) {
    if (!in.has(IDWidth)) [[unlikely]] {
      failure_ = in.truncated("Anzahl der IO-Elemente");
      return false;
    }
    const auto count = static_cast<std::size_t>(in.take<IDWidth>());
    if (!in.has(count * (IDWidth + Width))) [[unlikely]] {
      failure_ = in.truncated("IO-Element");
      return false;
    }
    const unsigned char* p = in.skip(count * (IDWidth + Width));
    for (std::size_t i = 0; i < count; ++i, p += IDWidth + Width) {
      elements_.push_back(IOElement{loadBigEndian<Width>(p + IDWidth), nullptr,
                                    static_cast<std::uint16_t>(loadBigEndian<IDWidth>(p)),
                                    static_cast<std::uint16_t>(Width), false});
    }
    return true;
  }

  // Puts (text order << kIndexBits | element index) into order_, ascending;
  // of equal ids the later element sorts last.
  void sortElements() {
    if (order_.size() == elements_.size() && !order_.empty()) {
      bool ascending = true;
      std::uint64_t previous = 0;
      for (std::size_t i = 0; i < order_.size() && ascending; ++i) {
        const std::size_t index = order_[i] & kIndexMask;
        const std::uint64_t key = textOrder(elements_[index].id);
        ascending = i == 0 || previous < key;
        previous = key;
        order_[i] = key << kIndexBits | index;
      }
      if (ascending) return;
    }
    order_.clear();
    for (std::size_t i = 0; i < elements_.size(); ++i) order_.push_back(textOrder(elements_[i].id) << kIndexBits | i);
    std::sort(order_.begin(), order_.end());
  }

  void emit(std::vector<IOItem>& items) const {
    const std::bitset<65536>& signedID = signedIDs();
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::uint64_t key = order_[i] >> kIndexBits;
      if (i + 1 < order_.size() && order_[i + 1] >> kIndexBits == key) continue;  // a later one wins
      const IOElement& element = elements_[order_[i] & kIndexMask];
      IOItem& item = items.emplace_back();
      item.id = element.id;
      item.keyIsID = true;
      if (element.variable) {
        item.kind = IOItem::Kind::Bytes;
        item.text = std::string_view(reinterpret_cast<const char*>(element.bytes), element.length);
      } else if (signedID[element.id]) {
        item.kind = IOItem::Kind::Signed;
        item.number = static_cast<std::uint64_t>(signExtend(element.number, element.length));
      } else {
        item.kind = IOItem::Kind::Unsigned;
        item.number = element.number;
      }
    }
  }

  static std::vector<IOElement>& elementScratch() {
    thread_local std::vector<IOElement> elements;
    return elements;
  }
  static std::vector<std::uint64_t>& orderScratch() {
    thread_local std::vector<std::uint64_t> order;
    return order;
  }
  static Plan& planScratch() {
    thread_local Plan plan;
    return plan;
  }

  std::vector<IOElement>& elements_;
  std::vector<std::uint64_t>& order_;   // of the record before, until sortElements
  Plan& plan_;
  base::Status failure_;  // why readGroup failed
};

}  // namespace rovelog::avl_detail
