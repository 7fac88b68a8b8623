// The content hasher: MD5 or SHA-1 of a local file, read through the local file-system adapter in
// 4 KiB chunks, with progress and cancellation between chunks; the one way the engines and the
// transfer tasks digest local content (Digester for bytes produced on the way, such as an
// encrypted copy being written).
// Failures: the adapter's error when the file cannot be read, a translated text for a directory
// or an unknown method, the context's error once it has ended.
// Thread-safety: `hashToolImpl` holds no mutable state; calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/io.h"
#include "fs/local_fs.h"
#include "model/hash.h"
#include "model/path.h"
#include "platform/file.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::fs {

// Bytes per step while hashing: the context is checked before each step, each step is fed to
// the digest and reported to the progress callback on its own.
constexpr size_t kHashChunk = 4096;
// Bytes asked of the file per read while hashing (whole steps): one system call per step would
// cost more than the copy.
constexpr size_t kHashReadSize = 64 * kHashChunk;

// A running MD5 or SHA-1 digest of bytes fed to it.
class Digester {
 public:
  ~Digester();
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;

  // A digest for `method` ("md5" or "sha1"); other methods are refused with a translated text.
  static util::Result<Digester> For(const model::HashMethod& method);
  void Update(const char* buf, size_t n);
  // The lower-case hex digest of everything fed so far; the digester is spent afterwards.
  util::Result<std::string> Hex();

 private:
  Digester() = default;
  struct State;
  std::unique_ptr<State> state_;
};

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
  // The digest of the already open `file` read from its current offset to the end; `size` is
  // what `ioCallback` is told as the total (no calls for 0). The context as above.
  virtual util::Result<model::Hash> ComputeHashOf(const util::Context& ctx,
                                                  const model::HashMethod& method,
                                                  platform::File& file, int64_t size,
                                                  const IOCallback& ioCallback = nullptr) = 0;
};

class hashToolImpl final : public HashTool {
 public:
  explicit hashToolImpl(std::shared_ptr<LocalFs> localFs) : localFs_(std::move(localFs)) {}
  util::Result<model::Hash> ComputeHash(const util::Context& ctx, const model::HashMethod& method,
                                        const model::Path& path,
                                        const IOCallback& ioCallback = nullptr) override;
  util::Result<model::Hash> ComputeHashOf(const util::Context& ctx, const model::HashMethod& method,
                                          platform::File& file, int64_t size,
                                          const IOCallback& ioCallback = nullptr) override;

 private:
  std::shared_ptr<LocalFs> localFs_;
};

std::unique_ptr<HashTool> NewHashTool(std::shared_ptr<LocalFs> localFs);

}  // namespace syncagent::fs
