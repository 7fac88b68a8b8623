// The files of one SQLite database the agent keeps in a folder (the journal, the task database):
// the database file and its "-wal", "-shm" and "-journal" side files, removed or moved aside as
// one. A write-ahead log left behind would be replayed by SQLite into a new file of the same name.
// Failures: the file system's, for the first side file that could not be handled; a missing file
// is no failure. Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace syncagent::fs {

// The database at `path` with its side files removed.
util::Error RemoveDatabaseFiles(const std::string& path);

// Renames the database at `path` (".sync-<uid>.db", ".task-<uid>.db") with its side files to a
// free name ".sync-<uid>.damaged-<stamp>[-n].db" (".task-…") beside it, kept for diagnosis and,
// being one of the agent's own names, never synchronised; the new path of the database file.
util::Result<std::string> MoveDatabaseAside(const std::string& path, int64_t stamp);

}  // namespace syncagent::fs
