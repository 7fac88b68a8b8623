/*
 * Maps upload and download resume records, and the part rows of multipart uploads, to and from
 * SQLite. For the two records, a column list, a placeholder string, a schema, a bind function and
 * a read function describe one column order, and values are matched by position, so a change to
 * that order has to be made in all five. Part rows have their own insert, select and delete
 * statements, which run through the caller's `Sql` and start no transaction.
 */
#include "store/resume_tables.h"

namespace syncagent::store {

// Naming the columns keeps positions stable even in an older table, where `EnsureTable` appends a
// missing column at the end.
const char* const kUploadColumnList =
    "hash,s3_upload_id,endpoint,s3_bucket,object_key,file_size,finish_size,created_at,updated_at";
const char* const kUploadPlaceholders = "?,?,?,?,?,?,?,?,?";
const char* const kDownloadColumnList = "hash,file_size,finish_size,created_at,updated_at";
const char* const kDownloadPlaceholders = "?,?,?,?,?";

// The names must match kUploadColumnList, or statements built from that list fail on a newly
// created table.
std::vector<ColumnSchema> UploadColumns() {
  std::string t(kText), b(kBigint);
  return {{"hash", t},        {"s3_upload_id", t}, {"endpoint", t},
          {"s3_bucket", t},   {"object_key", t},   {"file_size", b},
          {"finish_size", b}, {"created_at", b},   {"updated_at", b}};
}

std::vector<ColumnSchema> DownloadColumns() {
  std::string t(kText), b(kBigint);
  return {{"hash", t}, {"file_size", b}, {"finish_size", b}, {"created_at", b}, {"updated_at", b}};
}

TableSchema S3etagTable() {
  std::string t(kText), b(kBigint);
  return {"s3etag",
          {{"id", std::string(kAutoId)},
           {"upload_id", t},
           {"s3_upload_id", t},
           {"s3_bucket", t},
           {"multipart_index", b},
           {"etag", t},
           {"created_at", b},
           {"md5", t}}};
}

// SQLite parameters count from 1, so with two key columns bound before the record, `first` is 3:
// the hash goes to parameter 3 and updated_at to 11.
void BindUpload(SQLite::Statement& st, int first, const Upload& u) {
  st.bind(first, u.Hash);
  st.bind(first + 1, u.S3UploadId);
  st.bind(first + 2, u.Endpoint);
  st.bind(first + 3, u.S3Bucket);
  st.bind(first + 4, u.ObjectKey);
  st.bind(first + 5, u.FileSize);
  st.bind(first + 6, u.FinishSize);
  st.bind(first + 7, u.CreatedAt);
  st.bind(first + 8, u.UpdatedAt);
}

void BindDownload(SQLite::Statement& st, int first, const Download& d) {
  st.bind(first, d.Hash);
  st.bind(first + 1, d.FileSize);
  st.bind(first + 2, d.FinishSize);
  st.bind(first + 3, d.CreatedAt);
  st.bind(first + 4, d.UpdatedAt);
}

// Result columns count from 0, unlike bind parameters: when kUploadColumnList is selected alone,
// `first` is 0 and updated_at is column 8.
Upload ReadUpload(SQLite::Statement& st, int first) {
  Upload u;
  u.Hash = st.getColumn(first).getString();
  u.S3UploadId = st.getColumn(first + 1).getString();
  u.Endpoint = st.getColumn(first + 2).getString();
  u.S3Bucket = st.getColumn(first + 3).getString();
  u.ObjectKey = st.getColumn(first + 4).getString();
  u.FileSize = st.getColumn(first + 5).getInt64();
  u.FinishSize = st.getColumn(first + 6).getInt64();
  u.CreatedAt = st.getColumn(first + 7).getInt64();
  u.UpdatedAt = st.getColumn(first + 8).getInt64();
  return u;
}

Download ReadDownload(SQLite::Statement& st, int first) {
  Download d;
  d.Hash = st.getColumn(first).getString();
  d.FileSize = st.getColumn(first + 1).getInt64();
  d.FinishSize = st.getColumn(first + 2).getInt64();
  d.CreatedAt = st.getColumn(first + 3).getInt64();
  d.UpdatedAt = st.getColumn(first + 4).getInt64();
  return d;
}

// `e.Id` is ignored, and storing the same part again adds a second row.
int64_t InsertEtag(Sql& sql, const S3etag& e) {
  sql.Exec(
      "INSERT INTO s3etag (upload_id,s3_upload_id,s3_bucket,multipart_index,etag,created_at,md5) "
      "VALUES (?,?,?,?,?,?,?)",
      e.UploadId, e.S3UploadId, e.S3Bucket, e.MultipartIndex, e.Etag, e.CreatedAt, e.Md5);
  // Must directly follow the insert, since another insert on this connection would change the
  // value.
  return sql.LastInsertId();
}

std::vector<S3etag> SelectEtags(Sql& sql, const std::string& uploadId) {
  // Ordering is by id, not part number: if part 2 got the lower id, it comes before part 1.
  return sql.All<S3etag>(
      "SELECT id,upload_id,s3_upload_id,s3_bucket,multipart_index,etag,created_at,md5 "
      "FROM s3etag WHERE upload_id=? ORDER BY id",
      [](SQLite::Statement& st) {
        S3etag e;
        e.Id = st.getColumn(0).getInt64();
        e.UploadId = st.getColumn(1).getString();
        e.S3UploadId = st.getColumn(2).getString();
        e.S3Bucket = st.getColumn(3).getString();
        e.MultipartIndex = st.getColumn(4).getInt64();
        e.Etag = st.getColumn(5).getString();
        e.CreatedAt = st.getColumn(6).getInt64();
        e.Md5 = st.getColumn(7).getString();
        return e;
      },
      uploadId);
}

// Matches upload_id, not s3_upload_id, so parts from different S3 uploads under one key go
// together; no match is no error.
void DeleteEtags(Sql& sql, const std::string& uploadId) {
  sql.Exec("DELETE FROM s3etag WHERE upload_id=?", uploadId);
}

}  // namespace syncagent::store
