#pragma once

// The IO keys each device has sent, kept beside the records in SQLite.
//
// An export's CSV header names every IO key of its range, so it cannot start
// before it knows them; reading the keys of every record in a large range
// takes about a third of the export. The catalog lists the keys per device
// (device_io_keys), and io_key_catalog.covered_through says how far it is
// complete: every record with an id up to it has its keys listed. An export
// then reads the keys of the few records past covered_through, and walks the
// range's records from their start only until every listed key has turned up,
// which for trackers that send the same keys in every record is their first
// record.
//
// The listing never shrinks: retention deletes records and leaves their keys
// listed (a writer that remembers a key as listed must find it there), so a
// key may be listed that a range does not hold; the walk then reads the whole
// range, or, past a bound, gives way to the pass over the records. Records
// written by another program (the catalog is a table of this one) are listed
// at the store's next open for writing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace rovelog {

struct RecordScan;

// Makes the catalog where it is missing and lists the keys of the records past
// its covered_through, in one write transaction; returns the new
// covered_through. An error leaves the file as it was (the catalog then stays
// as old as it is, and the readers read what it lacks from the records).
base::Result<std::int64_t> updateIOKeyCatalog(sqlite::Connection& db);

// The distinct IO keys of the records `scan` finds, in byte order, from the
// catalog; nullopt where the caller should read them off the records instead:
// the database has no catalog (made before it existed and not opened for
// writing since), more than kCatalogMaxLag records lie past its
// covered_through, or a listed key was not found in kCatalogWalkRows IO
// values of the range.
inline constexpr std::int64_t kCatalogMaxLag = 10000;
inline constexpr std::int64_t kCatalogWalkRows = 200000;
base::Result<std::optional<std::vector<std::string>>> catalogIOKeys(sqlite::Connection& db, const RecordScan& scan);

// Keeps the catalog complete as the store writes records: the keys of a
// record that its device has not sent before are listed in the record's own
// transaction, and covered_through moves up every few hundred records. The
// keys already listed are remembered per device, so that a record whose
// device sends its usual keys costs no statement. Used under the store's
// write lock only.
class IOKeyCatalogWriter {
 public:
  // `coveredThrough` as updateIoKeyCatalog returned it.
  explicit IOKeyCatalogWriter(std::int64_t coveredThrough) : coveredThrough_(coveredThrough) {}

  // Inside the transaction of record `recordID` of `imei`, after its IO rows:
  // lists the keys of `io` that the device has not sent before.
  // `keyOf(item, buffer)` gives an item's key text (in `buffer` for a key
  // written as a number).
  template <class IORange, class KeyOf>
  base::Status noteRecord(sqlite::Connection& db, std::int64_t recordID, std::string_view imei, const IORange& io,
                          KeyOf keyOf) {
    begin(imei);
    char buffer[24];
    for (const auto& item : io)
      if (auto listed = note(db, keyOf(item, buffer)); !listed) return listed;
    return finish(db, recordID);
  }
  // After the record's commit: what it listed counts as listed. Not called
  // after a rollback, so that a key is remembered only once it is stored.
  // Inside a group, after the record's savepoint was released: it counts as
  // listed for the group's later records, and is forgotten again when the
  // group rolls back.
  void committed();
  // Around a group of records in one transaction (SQLiteStore::BeginGroup).
  void beginGroup();
  void endGroup(bool committed);

  // How often covered_through is written: every this many records.
  static constexpr std::int64_t kCoverStep = 256;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void begin(std::string_view imei);
  base::Status note(sqlite::Connection& db, std::string_view key);
  base::Status finish(sqlite::Connection& db, std::int64_t recordID);

  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> listed_;
  std::int64_t coveredThrough_;
  // The record in its transaction: its device and the device's entry, the
  // keys it listed and the covered_through it wrote.
  std::string_view imei_;
  std::vector<std::string>* device_ = nullptr;
  std::vector<std::string> pending_;
  std::optional<std::int64_t> pendingCovered_;
  // In a group: the covered_through and the listed keys' counts of each
  // device it changed, as they were at its start.
  bool grouped_ = false;
  std::int64_t groupCovered_ = 0;
  std::vector<std::pair<std::vector<std::string>*, std::size_t>> groupListed_;
  sqlite::Statement insertKey_;
  sqlite::Statement setCovered_;
};

}  // namespace rovelog
