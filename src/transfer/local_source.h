// The local side of a transfer: opening an upload's source so that only a regular file is read
// (never through a symbolic link, never blocking on a pipe), digests computed from an open file,
// and the private encrypted copy of an encrypted upload.
//
// Failures: the file system's errors; a source that is not a regular file gives a permanent error
// (see task.h); a cancelled context ends reading with its error.
// Thread-safety: the functions are stateless; an open source or copy belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/io.h"
#include "model/hash.h"
#include "model/path.h"
#include "platform/file.h"
#include "platform/file_stat.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace syncagent::transfer {

// Stored instead of a modification time at or before the epoch (as the local adapter reports it).
constexpr int64_t kEpochModTime = 1024;

// An open regular file and its status read from the open descriptor.
struct LocalSource {
  platform::File file;
  platform::FileStat stat;

  // The modification time as the local adapter reports it.
  int64_t ModTime() const { return stat.modTime <= 0 ? kEpochModTime : stat.modTime; }
};

// Opens `path` for reading without following a final symbolic link and without blocking, and
// accepts it only when the open descriptor is a regular file.
util::Result<LocalSource> openRegularFile(const model::Path& path);

// The lower-case hex digest ("md5" or "sha1") of `file` read from its current offset to the end,
// in chunks; `progress` (may be empty) gets (size, done, chunk) for a non-empty file of `size`.
util::Result<std::string> digestOf(const util::Context& ctx, const model::HashMethod& method,
                                   platform::File& file, int64_t size,
                                   const fs::IOCallback& progress);

// A seekable reader over an open file that fails with the context's error once it has ended.
class FileStream final : public util::SeekableReader {
 public:
  FileStream(util::Context ctx, platform::File& file) : ctx_(std::move(ctx)), file_(file) {}
  util::Result<size_t> Read(char* buf, size_t n) override;
  util::Error Seek(int64_t offset) override;

 private:
  util::Context ctx_;
  platform::File& file_;
};

// The temporary encrypted copy of an upload's source: a uniquely named, owner-only file created
// exclusively in a private directory, with the digest and size of what was written. Removed when
// the object ends, whatever happened.
class EncryptedCopy {
 public:
  ~EncryptedCopy();
  EncryptedCopy(const EncryptedCopy&) = delete;
  EncryptedCopy& operator=(const EncryptedCopy&) = delete;

  // Encrypts `source` from its current offset with AES-CBC under `key`/`iv` into a new copy in
  // `dir` (created owner-only when missing), digesting with `method`; the copy is positioned at
  // its start.
  static util::Result<std::unique_ptr<EncryptedCopy>> Make(const util::Context& ctx,
                                                           platform::File& source,
                                                           const std::string& dir,
                                                           const std::string& key,
                                                           const std::string& iv,
                                                           const model::HashMethod& method);

  platform::File& File() { return file_; }
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  // Lower-case hex digest of the copy.
  const std::string& Hash() const { return hash_; }

 private:
  EncryptedCopy() = default;
  platform::File file_;
  std::string path_;
  int64_t size_ = 0;
  std::string hash_;
};

// The suffix of encrypted copies.
inline constexpr const char* kEncryptSuffix = ".__encrypt__";

// Makes `dir` (and its parents) when missing; the last component owner-only. Refuses a `dir`
// that is not a directory (a link included).
util::Error ensurePrivateDir(const std::string& dir);

// Removes encrypted copies a crashed run left in `dir`; errors are only logged.
void removeStaleCopies(const std::string& dir);

}  // namespace syncagent::transfer
