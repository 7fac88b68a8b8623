// Table layouts and row conversions of the resume records, shared by the folder journal and the
// transfer task repository (each keeps them in its own file under its own key columns).
// Thread-safe: pure functions over the `Sql` they are given.
#pragma once

#include <string>
#include <vector>

#include "model/resume_records.h"
#include "store/schema.h"

namespace syncagent::store {

// The resume records are plain model values; the store reads and writes them.
using model::Download;
using model::S3etag;
using model::Upload;

// The columns of `Upload` and `Download`, after the key columns of each table.
std::vector<ColumnSchema> UploadColumns();
std::vector<ColumnSchema> DownloadColumns();
// The "s3etag" table, the same in both kinds of file.
TableSchema S3etagTable();

// The column lists of `Upload` and `Download` for SELECT and INSERT, and as many "?" as columns.
extern const char* const kUploadColumnList;
extern const char* const kUploadPlaceholders;
extern const char* const kDownloadColumnList;
extern const char* const kDownloadPlaceholders;

// Binds the record's columns to parameters first, first + 1, ...
void BindUpload(SQLite::Statement& st, int first, const Upload& u);
void BindDownload(SQLite::Statement& st, int first, const Download& d);
// Reads the record from the current row, starting at column `first`.
Upload ReadUpload(SQLite::Statement& st, int first);
Download ReadDownload(SQLite::Statement& st, int first);

// Inserts a new "s3etag" row (its id assigned by the database) and returns the id.
int64_t InsertEtag(Sql& sql, const S3etag& etag);
// The rows of one upload, in table order.
std::vector<S3etag> SelectEtags(Sql& sql, const std::string& uploadId);
// Deletes the rows of one upload.
void DeleteEtags(Sql& sql, const std::string& uploadId);

}  // namespace syncagent::store
