#include "store/schema.h"

#include <algorithm>

#include "util/text_case.h"

namespace syncagent::store {
namespace {

// The declaration used when a column is added to an existing table. SQLite refuses to add a
// NOT NULL column without a default, so one of the column's kind is supplied; rows already in
// the table then read as empty or zero, as they would have been written.
std::string addColumnDecl(const ColumnSchema& col) {
  std::string d = util::AsciiLower(col.decl);
  if (d.find("not null") == std::string::npos || d.find("default") != std::string::npos) {
    return col.decl;
  }
  bool text = d.find("char") != std::string::npos || d.find("text") != std::string::npos;
  return col.decl + (text ? " DEFAULT ''" : " DEFAULT 0");
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CreateTableSql(const TableSchema& table) {
  std::string sql = "CREATE TABLE " + QuoteIdent(table.name) + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += QuoteIdent(table.columns[i].name) + " " + table.columns[i].decl;
  }
  if (!table.constraint.empty()) sql += ", " + table.constraint;
  return sql + ")";
}

bool HasTable(Sql& sql, const std::string& table) {
  return sql.Int("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", 0, table) > 0;
}

std::vector<std::string> TableColumns(Sql& sql, const std::string& table) {
  return sql.All<std::string>(
      "SELECT name FROM pragma_table_info(?) ORDER BY cid",
      [](SQLite::Statement& st) { return st.getColumn(0).getString(); }, table);
}

bool HasColumn(Sql& sql, const std::string& table, const std::string& column) {
  return sql.Int("SELECT count(*) FROM pragma_table_info(?) WHERE name=?", 0, table, column) > 0;
}

void EnsureTable(Sql& sql, const TableSchema& table) {
  if (!HasTable(sql, table.name)) {
    sql.Db().exec(CreateTableSql(table));
    return;
  }
  std::vector<std::string> have = TableColumns(sql, table.name);
  for (const ColumnSchema& col : table.columns) {
    bool found = std::any_of(have.begin(), have.end(), [&](const std::string& h) {
      return util::AsciiEqualFold(h, col.name);
    });
    if (found) continue;
    sql.Db().exec("ALTER TABLE " + QuoteIdent(table.name) + " ADD COLUMN " + QuoteIdent(col.name) +
                  " " + addColumnDecl(col));
  }
}

ChildRange ChildRangeOf(const std::string& prefix) { return {prefix + "/", prefix + "0"}; }

void DropTable(Sql& sql, const std::string& table) {
  sql.Db().exec("DROP TABLE IF EXISTS " + QuoteIdent(table));
}

}  // namespace syncagent::store
