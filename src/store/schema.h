// The schema helper: tables declared as lists of columns, created or completed at open time.
//
// A `TableSchema` names a table and lists its columns with their exact SQL declarations
// ("bigint NOT NULL DEFAULT 0", "integer primary key autoincrement", ...), plus an optional
// table constraint such as a composite primary key. `EnsureTable` creates a missing table and
// adds the columns an older file lacks; it never alters or drops anything. The functions run
// inside `Connection::Run` and throw on failure, which `Run` turns into an error.
// Thread-safe as far as the `Sql` they are given (its connection's lock is held).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"

namespace syncagent::store {

struct ColumnSchema {
  std::string name;
  std::string decl;  // type and column constraints, as written in CREATE TABLE
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  std::string constraint;  // table constraint, e.g. "PRIMARY KEY (source_path, dest_path)"
};

// Common column declarations.
inline constexpr std::string_view kBigint = "bigint";
inline constexpr std::string_view kInteger = "integer";
inline constexpr std::string_view kText = "varchar(255)";
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kAutoId = "integer primary key autoincrement";

// `name` quoted as an SQL identifier.
std::string QuoteIdent(std::string_view name);
// The CREATE TABLE statement of `table`.
std::string CreateTableSql(const TableSchema& table);

bool HasTable(Sql& sql, const std::string& table);
bool HasColumn(Sql& sql, const std::string& table, const std::string& column);
// The column names of `table` in table order; empty when it does not exist.
std::vector<std::string> TableColumns(Sql& sql, const std::string& table);
// Creates `table` when missing, else adds the declared columns it lacks.
void EnsureTable(Sql& sql, const TableSchema& table);
// Drops `table` when it exists.
void DropTable(Sql& sql, const std::string& table);

// Bounds of the texts that begin with `prefix` + "/", for "col >= ? AND col < ?": with the
// binary collation these are exactly the paths below `prefix`, compared byte for byte (case
// matters; "%" and "_" are ordinary characters), and the primary-key index serves the range.
struct ChildRange {
  std::string low;   // prefix + "/"
  std::string high;  // prefix + "0", "0" being the byte after "/"
};
ChildRange ChildRangeOf(const std::string& prefix);

}  // namespace syncagent::store
