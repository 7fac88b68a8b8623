// A minimal client of an S3-compatible object store over plain HTTP on loopback, signed with AWS
// Signature Version 4: bucket creation, multipart upload creation, completion and abort,
// pre-signed part uploads handed to the agent, and a streamed object download.
// Thread-safe: every call opens its own connection; the object holds only settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blob_store.h"
#include "util/error.h"

namespace syncagent::emulator {

struct S3Settings {
  std::string url;  // http://host:port
  std::string accessKey;
  std::string secretKey;
  std::string region = "us-east-1";
};

class S3Client {
 public:
  explicit S3Client(S3Settings s);
  util::Error Init();  // parses the URL
  const std::string& Url() const { return s_.url; }

  util::Error EnsureBucket(const std::string& bucket);
  util::Result<std::string> CreateMultipart(const std::string& bucket, const std::string& key);
  // The path and query of a pre-signed "PUT" of one part, valid for `expires` seconds.
  std::string PresignPart(const std::string& bucket, const std::string& key,
                          const std::string& uploadId, int64_t part, int64_t expires) const;
  // Completes the upload with (part number, ETag) pairs; returns the store's ETag.
  util::Result<std::string> Complete(const std::string& bucket, const std::string& key,
                                     const std::string& uploadId,
                                     const std::vector<std::pair<int64_t, std::string>>& parts);
  util::Error Abort(const std::string& bucket, const std::string& key, const std::string& uploadId);
  // Streams the object into `w`.
  util::Error Fetch(const std::string& bucket, const std::string& key, BlobWriter& w);
  util::Error Delete(const std::string& bucket, const std::string& key);

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  util::Result<Answer> send(const std::string& method, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            const std::string& body, BlobWriter* sink);
  std::string signingKey(const std::string& date) const;
  std::string hostHeader() const { return host_ + ":" + port_; }

  S3Settings s_;
  std::string host_, port_;
};

}  // namespace syncagent::emulator
