// Resume records shared by the folder journal and the transfer task repository: the state of an
// unfinished multipart upload (`Upload`), of an unfinished download (`Download`) and one block of
// a multipart upload already accepted by the object store (`S3etag`).
// Plain values. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <string>

namespace syncagent::model {

struct Upload {
  std::string Hash;        // digest text of the content
  std::string S3UploadId;  // the object store's upload id
  std::string Endpoint;
  std::string S3Bucket;
  std::string ObjectKey;
  int64_t FileSize = 0;
  int64_t FinishSize = 0;  // bytes confirmed
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool IsValid() const {
    return !Hash.empty() && !S3UploadId.empty() && !S3Bucket.empty() && !ObjectKey.empty();
  }
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct Download {
  std::string Hash;
  int64_t FileSize = 0;
  int64_t FinishSize = 0;  // bytes already written to the temporary file
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool IsValid() const { return !Hash.empty(); }
  friend bool operator==(const Download&, const Download&) = default;
};

struct S3etag {
  int64_t Id = 0;        // assigned on insert
  std::string UploadId;  // the key of the upload the block belongs to
  std::string S3UploadId;
  std::string S3Bucket;
  int64_t MultipartIndex = 0;  // block number, from 1
  std::string Etag;
  int64_t CreatedAt = 0;
  std::string Md5;

  friend bool operator==(const S3etag&, const S3etag&) = default;
};

}  // namespace syncagent::model
