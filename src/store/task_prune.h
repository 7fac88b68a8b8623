// Internal to the store library: the statements that prune finished task rows, for
// task_repo.cpp. A "success" row goes once nothing below it, at any depth, waits or runs.
// Failures: SQLite's exceptions pass through to the caller's Connection::Run, which turns them
// into errors. Thread-safety: run inside one of the connection's transactions.
#pragma once

#include <cstdint>

namespace syncagent::store {

class Sql;  // store/connection.h

// Prunes the whole table in one statement; the count of rows deleted.
int64_t pruneWholeTable(Sql& sql);

// Deletes the finished rows from row `id` upwards while nothing busy is below them; the count. A
// waiting or running row, or a finished one that stays, ends the walk: everything above it stays
// too. Correct when every finished row left by earlier prunes has a busy descendant.
int64_t pruneUpFrom(Sql& sql, int64_t id);

}  // namespace syncagent::store
