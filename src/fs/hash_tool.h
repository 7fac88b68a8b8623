// The content hasher: MD5 or SHA-1 of a local file, read through the local file-system adapter in
// 4 KiB chunks, with progress and cancellation between chunks.
// Failures: the adapter's error when the file cannot be read, a translated text for a directory
// or an unknown method, the context's error once it has ended.
// Thread-safety: `hashToolImpl` holds no mutable state; calls may run at once.
#pragma once

#include <memory>

#include "fs/io.h"
#include "fs/local_fs.h"
#include "model/hash.h"
#include "model/path.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::fs {

// Bytes read per step while hashing; the context is checked before each step.
constexpr size_t kHashChunk = 4096;

class HashTool {
 public:
  virtual ~HashTool() = default;
  // The digest of the file at `path` with `method` ("md5" or "sha1"), labelled by ParseHash.
  // `ioCallback` (may be empty) gets (size, bytes so far, chunk) after each chunk of a non-empty
  // file. `ctx` is checked before each read; once it has ended the hashing gives its error
  // (util::ErrCanceled or util::ErrDeadlineExceeded). Directories and other methods are refused
  // with translated messages.
  virtual util::Result<model::Hash> ComputeHash(const util::Context& ctx,
                                                const model::HashMethod& method,
                                                const model::Path& path,
                                                const IOCallback& ioCallback = nullptr) = 0;
};

class hashToolImpl final : public HashTool {
 public:
  explicit hashToolImpl(std::shared_ptr<LocalFs> localFs) : localFs_(std::move(localFs)) {}
  util::Result<model::Hash> ComputeHash(const util::Context& ctx, const model::HashMethod& method,
                                        const model::Path& path,
                                        const IOCallback& ioCallback = nullptr) override;

 private:
  std::shared_ptr<LocalFs> localFs_;
};

std::unique_ptr<HashTool> NewHashTool(std::shared_ptr<LocalFs> localFs);

}  // namespace syncagent::fs
