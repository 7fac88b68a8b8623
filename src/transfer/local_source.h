// The private encrypted copy of an encrypted upload's source, made and removed through the local
// file-system adapter the task was given. (Opening the source itself is the adapter's
// OpenRegularFile; digests are fs::HashTool's.)
//
// Failures: the file system's errors; a cancelled context ends encrypting with its error.
// Thread-safety: the functions are stateless; a copy belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/local_fs.h"
#include "fs/own_files.h"
#include "model/hash.h"
#include "model/path.h"
#include "platform/file.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::transfer {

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
  static util::Result<std::unique_ptr<EncryptedCopy>> Make(
      const util::Context& ctx, std::shared_ptr<fs::LocalFs> localFs, platform::File& source,
      const std::string& dir, const std::string& key, const std::string& iv,
      const model::HashMethod& method);

  platform::File& File() { return file_; }
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  // Lower-case hex digest of the copy.
  const std::string& Hash() const { return hash_; }

 private:
  EncryptedCopy() = default;
  std::shared_ptr<fs::LocalFs> localFs_;
  platform::File file_;
  std::string path_;
  int64_t size_ = 0;
  std::string hash_;
};

// Removes encrypted copies a crashed run left in `dir`; errors are only logged.
void removeStaleCopies(fs::LocalFs& localFs, const std::string& dir);

}  // namespace syncagent::transfer
