#pragma once

// A consistent copy of the database file while `serve` goes on writing it,
// through SQLite's online backup API.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace rovelog {

struct BackupOptions {
  int pagesPerStep = 1024;                     // 4 MiB at SQLite's default page size
  std::chrono::milliseconds pause{2};          // between two steps
  std::chrono::milliseconds busyLimit{30000};  // how long a locked source may hold the copy up
};

struct BackupResult {
  std::int64_t pages = 0;
  std::int64_t bytes = 0;  // the copy's size
};

// Copies the database at `source` (opened read-only, never created) to
// `target`, which must not exist yet. The copy is written to a temporary file
// beside `target` (mode 0600), flushed to disk and then renamed to `target`;
// on failure the temporary file is removed and `target` is left as it was.
//
// The copy runs in steps of `pagesPerStep` pages with a pause between them,
// all inside one read transaction on the source: the copy is the database as
// it was when the backup began. In WAL mode (as the store keeps it) a reader
// holds up no writer, so ingestion goes on throughout; only the checkpoint
// cannot move past the copy's snapshot until it ends, so the -wal file grows
// by what is written meanwhile. (Without the one transaction SQLite starts a
// backup over whenever another connection writes between two steps, which
// under constant ingestion would never end.)
//
// Failures carry German messages.
base::Result<BackupResult> backupDatabase(const std::string& source, const std::string& target,
                                          const BackupOptions& options = {});

}  // namespace rovelog
