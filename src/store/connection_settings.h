// How a database file of the store is opened (`ConnectionSettings`) and how its failures are told
// apart (`SqliteCodeOf`, `ErrDatabaseClosed`), without the SQLite headers: what the folder
// journal, the common database and the task repository show to the engines.
// Failures: none here; `SqliteCodeOf` reads an error the store returned.
// Thread-safe: plain values and pure functions.
#pragma once

#include <string>
#include <utility>

#include "util/error.h"

namespace syncagent::store {

// A failure reported by SQLite, with its result codes (found again with `Error::As`).
class SqliteErrorRep : public util::ErrorRep {
 public:
  SqliteErrorRep(std::string message, int code, int extendedCode)
      : util::ErrorRep(std::move(message), nullptr), code_(code), extendedCode_(extendedCode) {}
  int code() const { return code_; }
  int extendedCode() const { return extendedCode_; }

 private:
  int code_;
  int extendedCode_;
};

// The SQLite primary result code of `err` (SQLITE_CONSTRAINT, SQLITE_BUSY, ...), or 0.
int SqliteCodeOf(const util::Error& err);

// Returned by every call made after the database was closed.
extern const util::Error ErrDatabaseClosed;

// The cause of an opening refused because the file is not a sound database (SQLite says it is
// not one or is malformed, or its quick check finds a fault). Other failures (locks, access
// rights, a full disk) never carry it.
extern const util::Error ErrDatabaseDamaged;

// How a file is opened. The defaults are what the stores use in production: write-ahead logging
// with synchronous=NORMAL flushes the disk only at checkpoints, not at every commit, so the engines
// can write one row per statement (measured in bench/store: 5k-30k rows/s against 50-700 rows/s
// with SQLite's own defaults). A crash of the process loses nothing committed; a crash of the
// machine can lose the last commits but never corrupts the file. Tables, columns and file names
// are unchanged; while a file is open SQLite keeps "-wal" and "-shm" files beside it.
struct ConnectionSettings {
  std::string journalMode = "WAL";     // value of PRAGMA journal_mode; empty keeps the file's
  std::string synchronous = "NORMAL";  // value of PRAGMA synchronous; empty keeps SQLite's
  int busyTimeoutMs = 5000;            // waiting for another process's lock on the file
  int walAutoCheckpointPages = 0;      // PRAGMA wal_autocheckpoint; 0 keeps SQLite's (1000)
  // While a batch is open (Connection::BeginBatch), its transaction is committed once it has
  // changed this many rows or is this old, whichever comes first.
  int batchRows = 2000;
  int batchMs = 500;
};

}  // namespace syncagent::store
