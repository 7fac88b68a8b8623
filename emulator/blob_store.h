// Content-addressed blob storage on disk: every content is one file named by its SHA-1 under
// "<state>/blobs/xx/". New content is written to a temporary file while its MD5 and SHA-1 are
// computed, then moved into place; identical content is kept once. Part files of multipart
// uploads live under "<state>/multipart/<upload id>/".
// Thread-safe: writers are per request; committing is an atomic rename.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto.h"
#include "util/error.h"

namespace syncagent::emulator {

// A temporary file being filled with new content; removed unless committed.
class BlobWriter {
 public:
  BlobWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  util::Error Write(const char* data, size_t n);
  // Finishes the digests and flushes the file.
  util::Error Finish();
  const Digester& Digests() const { return digests_; }
  const std::string& Path() const { return path_; }
  // Forgets the file (after it was moved away).
  void Release() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
  Digester digests_;
};

class BlobStore {
 public:
  explicit BlobStore(std::string stateDir);
  util::Error Init();
  util::Result<std::unique_ptr<BlobWriter>> NewWriter();
  // Moves a finished writer's file to its content address.
  util::Error Commit(BlobWriter& w);
  std::string PathOf(const std::string& sha1) const;
  // Opens a blob for reading; -1 when it is missing.
  int Open(const std::string& sha1) const;
  void Remove(const std::string& sha1) const;
  // Inverts the byte at `offset` of a stored blob in place, so that it no longer matches its
  // digests (storage damaged under a test); inverting it again restores it.
  util::Error FlipByte(const std::string& sha1, int64_t offset) const;

  std::string PartDir(const std::string& uploadId) const;
  std::string PartPath(const std::string& uploadId, int64_t part) const;
  util::Result<std::unique_ptr<BlobWriter>> NewPartWriter(const std::string& uploadId);
  void RemoveParts(const std::string& uploadId) const;

 private:
  std::string dir_;
};

}  // namespace syncagent::emulator
