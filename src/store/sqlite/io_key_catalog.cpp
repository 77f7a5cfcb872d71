#include "store/sqlite/io_key_catalog.hpp"

#include <algorithm>

#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"
#include "store/store.hpp"

namespace rovelog {
namespace {

// The first column of the first row; nullopt where there is no row.
base::Result<std::optional<std::int64_t>> firstInt(sqlite::Connection& db, std::string_view text) {
  return sqlite::withStatement(db, text, [](sqlite::Statement& st) {
    return st.firstRow([](const sqlite::Statement& row) { return row.columnInt(0); });
  });
}

base::Status listKeysAfter(sqlite::Connection& db, std::int64_t after, std::int64_t through) {
  auto st = db.prepare(sql::kCatalogFill);
  if (!st) return base::fail(std::move(st.error()));
  st->bindInt(1, after);
  st->bindInt(2, through);
  if (auto done = st->run(); !done) return done;
  auto set = db.prepare(sql::kCatalogSetCovered);
  if (!set) return base::fail(std::move(set.error()));
  set->bindInt(1, through);
  return set->run();
}

// Adds the first column of every row of `st` to `into`.
base::Status collectTexts(sqlite::Statement& st, std::vector<std::string>& into) {
  return st.forEachRow([&into](const sqlite::Statement& row) { into.emplace_back(row.columnTextView(0)); });
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

base::Result<std::int64_t> updateIOKeyCatalog(sqlite::Connection& db) {
  // IMMEDIATE: no other writer can add records between reading the highest
  // id and listing the keys up to it.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return base::fail(std::move(begun.error()));
  auto result = [&]() -> base::Result<std::int64_t> {
    if (auto made = db.exec(sql::kIOKeyCatalogSchema); !made) return base::fail(std::move(made.error()));
    auto covered = firstInt(db, sql::kCatalogCoveredThrough);
    if (!covered) return base::fail(std::move(covered.error()));
    auto last = firstInt(db, sql::kMaxRecordID);
    if (!last) return base::fail(std::move(last.error()));
    const std::int64_t through = last->value_or(0);
    if (*covered && **covered >= through) return **covered;
    // A new catalog, or records past it.
    if (auto listed = listKeysAfter(db, covered->value_or(0), through); !listed)
      return base::fail(std::move(listed.error()));
    return through;
  }();
  if (!result) {
    static_cast<void>(db.exec("ROLLBACK"));
    return result;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    static_cast<void>(db.exec("ROLLBACK"));
    return base::fail(std::move(committed.error()));
  }
  return result;
}

base::Result<std::optional<std::vector<std::string>>> catalogIOKeys(sqlite::Connection& db, const RecordScan& scan) {
  using Keys = std::optional<std::vector<std::string>>;
  // A database without the catalog cannot prepare its statements.
  if (!db.prepare(sql::kCatalogCoveredThrough)) return Keys{};
  auto coveredRow = firstInt(db, sql::kCatalogCoveredThrough);
  if (!coveredRow) return base::fail(std::move(coveredRow.error()));
  auto lastRow = firstInt(db, sql::kMaxRecordID);
  if (!lastRow) return base::fail(std::move(lastRow.error()));
  // Far behind (records written by another program, no open for writing
  // since), the catalog would save little.
  if (!*coveredRow || lastRow->value_or(0) - **coveredRow > kCatalogMaxLag) return Keys{};
  const std::int64_t covered = **coveredRow;

  // The keys of the records the catalog does not cover yet are found for certain.
  std::vector<std::string> found;
  {
    auto after = db.prepare(scan.imei.empty() ? sql::kAllKeysAfter : sql::kDeviceKeysAfter);
    if (!after) return base::fail(std::move(after.error()));
    after->bindInt(1, covered);
    sqlite::bindScan(*after, scan, 2);
    if (auto read = collectTexts(*after, found); !read) return base::fail(std::move(read.error()));
  }

  // The listed keys not found yet, and the devices to look for them at.
  std::vector<std::string> missing;
  std::vector<std::string> devices;
  {
    auto keys = db.prepare(scan.imei.empty() ? sql::kCatalogAllKeys : sql::kCatalogDeviceKeys);
    if (!keys) return base::fail(std::move(keys.error()));
    if (!scan.imei.empty()) keys->bindText(1, scan.imei);
    if (auto read = collectTexts(*keys, missing); !read) return base::fail(std::move(read.error()));
    std::erase_if(missing, [&found](const std::string& key) { return contains(found, key); });
    if (scan.imei.empty()) {
      auto all = db.prepare(sql::kCatalogDevices);
      if (!all) return base::fail(std::move(all.error()));
      if (auto read = collectTexts(*all, devices); !read) return base::fail(std::move(read.error()));
    } else {
      devices.push_back(scan.imei);
    }
  }

  // The range's records, device by device from its first record on, until
  // every listed key has turned up. A key listed but not in the range (its
  // records deleted, or outside it) keeps the walk going to the range's end;
  // past kCatalogWalkRows rows the walk gives way to the pass over the
  // records, which reads a large range faster.
  const auto done = [&found]() -> Keys {
    std::sort(found.begin(), found.end());
    return Keys(std::move(found));
  };
  if (missing.empty()) return done();
  auto walk = db.prepare(sql::kDeviceRangeKeys);
  if (!walk) return base::fail(std::move(walk.error()));
  std::int64_t rows = 0;
  for (const std::string& device : devices) {
    walk->bindText(1, device);
    walk->bindInt(2, scan.fromMs);
    walk->bindInt(3, scan.toMs);
    bool givenUp = false;
    auto read = walk->forEachRow([&](const sqlite::Statement& row) {
      if (++rows > kCatalogWalkRows) {
        givenUp = true;
        return false;
      }
      const std::string_view key = row.columnTextView(0);
      const auto hit = std::find(missing.begin(), missing.end(), key);
      if (hit == missing.end()) return true;
      found.push_back(std::move(*hit));
      missing.erase(hit);
      return !missing.empty();
    });
    if (!read) return base::fail(std::move(read.error()));
    if (givenUp) return Keys{};
    if (missing.empty()) return done();
    walk->reset();
  }
  // Every record of the range was read: what is still missing is not in it.
  return done();
}

void IOKeyCatalogWriter::begin(std::string_view imei) {
  pending_.clear();
  pendingCovered_.reset();
  auto found = listed_.find(imei);
  if (found == listed_.end()) found = listed_.emplace(std::string(imei), std::vector<std::string>{}).first;
  imei_ = found->first;  // the map's key stays put, and so does this view of it
  device_ = &found->second;
}

base::Status IOKeyCatalogWriter::note(sqlite::Connection& db, std::string_view key) {
  if (contains(*device_, key) || contains(pending_, key)) return {};
  if (!insertKey_.isPrepared()) {
    auto st = db.prepare(sql::kCatalogInsertKey);
    if (!st) return base::fail(std::move(st.error()));
    insertKey_ = std::move(*st);
  }
  insertKey_.bindTextInPlace(1, imei_);
  insertKey_.bindTextInPlace(2, key);
  auto done = insertKey_.run();
  insertKey_.reset();
  if (!done) return done;
  pending_.emplace_back(key);
  return {};
}

base::Status IOKeyCatalogWriter::finish(sqlite::Connection& db, std::int64_t recordID) {
  if (recordID - coveredThrough_ < kCoverStep) return {};
  // Every record up to this one is listed: those before it by their own
  // transactions (or at the open), this one a few statements ago.
  if (!setCovered_.isPrepared()) {
    auto st = db.prepare(sql::kCatalogSetCovered);
    if (!st) return base::fail(std::move(st.error()));
    setCovered_ = std::move(*st);
  }
  setCovered_.bindInt(1, recordID);
  auto done = setCovered_.run();
  setCovered_.reset();
  if (!done) return done;
  pendingCovered_ = recordID;
  return {};
}

void IOKeyCatalogWriter::committed() {
  if (grouped_ && !pending_.empty() &&
      std::none_of(groupListed_.begin(), groupListed_.end(), [this](const auto& d) { return d.first == device_; }))
    groupListed_.emplace_back(device_, device_->size());
  for (std::string& key : pending_) device_->push_back(std::move(key));
  pending_.clear();
  if (pendingCovered_) coveredThrough_ = *pendingCovered_;
  pendingCovered_.reset();
}

void IOKeyCatalogWriter::beginGroup() {
  grouped_ = true;
  groupCovered_ = coveredThrough_;
  groupListed_.clear();
}

void IOKeyCatalogWriter::endGroup(bool committed) {
  if (!committed) {
    // The entries stay (listed_ never shrinks), only what the group added goes.
    for (auto& [device, size] : groupListed_) device->resize(size);
    coveredThrough_ = groupCovered_;
  }
  grouped_ = false;
  groupListed_.clear();
}

}  // namespace rovelog
