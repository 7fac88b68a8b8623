// A fixed set of rows in every table of a folder journal, written by the journal tests and by the
// helper program that writes a journal in a process of its own (journal_writer.cpp); the tests
// check that an opening keeps them.
//
// Failure: WriteEveryTable returns the first error of the journal. Threads: as the journal.
#pragma once

#include "model/hash.h"
#include "model/path.h"
#include "store/db.h"

namespace syncagent::store::testing {

// The record of "dir/f.txt".
inline model::DbFileInfo KeptRecord() {
  model::DbFileInfo r;
  r.FileType = model::FileTypeFile;
  r.Path = model::NewPath("dir/f.txt");
  r.Filename = "f.txt";
  r.Size = 10;
  r.Inode = 42;
  r.LocalModTime = 100;
  r.FileID = 7;
  r.ParentFileID = 6;
  r.RemoteModTime = 101;
  r.VersionID = 8;
  r.Hash = model::Hash("md5", std::string(32, 'a'));
  return r;
}

inline Upload KeptUpload() {
  return {.Hash = "h",
          .S3UploadId = "id",
          .Endpoint = "e",
          .S3Bucket = "b",
          .ObjectKey = "k",
          .FileSize = 10,
          .FinishSize = 4,
          .CreatedAt = 1,
          .UpdatedAt = 2};
}

inline Download KeptDownload() { return {.Hash = "h", .FileSize = 10, .FinishSize = 3}; }

// Rows of metadata, dirty ("pending" waiting, "taken" taken into a run), blacklist, job, upload,
// download and s3etag.
inline util::Error WriteEveryTable(Db& db) {
  util::Error err = db.SetRecord(KeptRecord());
  if (err.ok()) err = db.SetDirtyRecord(model::NewPath("pending"));
  if (err.ok()) err = db.SetDirtyRecord(model::NewPath("taken"));
  if (err.ok()) err = db.MarkDirtyRecordProcessing(model::NewPath("taken"));
  if (err.ok()) err = db.SetBlacklist({"bad", "fails", 1});
  if (err.ok()) err = db.SetJob({"j", "new", 3, "boom", 5});
  if (err.ok()) err = db.SetUpload({"C:/l/a", "/r/a", KeptUpload()});
  if (err.ok()) err = db.SetDownload({"/r/b", "C:/l/b", KeptDownload()});
  if (err.ok()) err = db.SetEtag("C:/l/a", "/r/a", {.MultipartIndex = 1, .Etag = "t1"});
  return err;
}

}  // namespace syncagent::store::testing
