// The content hasher: MD5 or SHA-1 of a local file, read through the local file-system adapter in
// 4 KiB chunks, with progress and cancellation between chunks.
// Thread-safety: `hashToolImpl` holds no mutable state; calls may run at once.
#pragma once

#include <memory>

#include "fs/io.h"
#include "fs/local_fs.h"
#include "model/hash.h"
#include "model/path.h"
#include "util/error.h"

namespace syncagent::fs {

// Bytes read per step while hashing; cancellation is polled before each step.
constexpr size_t kHashChunk = 4096;

class HashTool {
 public:
  virtual ~HashTool() = default;
  // The digest of the file at `path` with `method` ("md5" or "sha1"), labelled by ParseHash.
  // `ioCallback` (may be empty) gets (size, bytes so far, chunk) after each chunk of a non-empty
  // file; `isCanceled` (may be empty) is polled before each read and ends the hashing with
  // util::ErrCanceled. Directories and other methods are refused with translated messages.
  virtual util::Result<model::Hash> ComputeHash(const model::HashMethod& method,
                                                const model::Path& path,
                                                const IOCallback& ioCallback = nullptr,
                                                const IsCanceledFunc& isCanceled = nullptr) = 0;
};

class hashToolImpl final : public HashTool {
 public:
  explicit hashToolImpl(std::shared_ptr<LocalFs> localFs) : localFs_(std::move(localFs)) {}
  util::Result<model::Hash> ComputeHash(const model::HashMethod& method, const model::Path& path,
                                        const IOCallback& ioCallback = nullptr,
                                        const IsCanceledFunc& isCanceled = nullptr) override;

 private:
  std::shared_ptr<LocalFs> localFs_;
};

std::unique_ptr<HashTool> NewHashTool(std::shared_ptr<LocalFs> localFs);

}  // namespace syncagent::fs
