/*
 * Prepares the local data of an upload: opens the source, digests it and, for encrypted uploads,
 * writes a temporary ciphertext file. openRegularFile hands on an open descriptor, and the later
 * steps read from that descriptor rather than opening the path again. EncryptedCopy::Make runs one
 * pass in which the cipher pulls plain bytes through sourceReader and pushes its output through
 * copyWriter, so file, digest and size grow together. Readers share the file's offset: digestOf
 * leaves it at the end, so a caller must seek back before reading the same file again.
 */
#include "transfer/local_source.h"

#include <openssl/evp.h>

#include <filesystem>
#include <vector>

#include "fs/cipher.h"
#include "platform/file.h"
#include "transfer/task.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/log.h"
#include "util/uuid.h"

namespace syncagent::transfer {

namespace {

const util::Logger& logger() {
  static const util::Logger log = util::NewLogger("Task");
  return log;
}

// Bytes read per step while digesting or copying; the context is checked before each step.
constexpr size_t kChunk = 256 * 1024;

// Lets unique_ptr free the OpenSSL context on every return path, including a failed init in For.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A running MD5 or SHA-1 digest.
class digester {
 public:
  // The method is chosen before a context is allocated, so an unsupported one fails with nothing
  // to release.
  static util::Result<digester> For(const model::HashMethod& method) {
    const EVP_MD* md = nullptr;
    if (method == model::HashMethodMd5) {
      md = EVP_md5();
    } else if (method == model::HashMethodSha1) {
      md = EVP_sha1();
    } else {
      return util::Error(util::Format("unspported hash method: %v", method));
    }
    digester d;
    d.ctx_.reset(EVP_MD_CTX_new());
    if (!d.ctx_ || EVP_DigestInit_ex(d.ctx_.get(), md, nullptr) != 1) {
      return util::Error("failed to start a digest");
    }
    return d;
  }
  void Update(const char* buf, size_t n) { EVP_DigestUpdate(ctx_.get(), buf, n); }
  // Finalizing ends the running digest, so call this once, after the last Update. OpenSSL sets len
  // to the real digest length: 16 bytes for MD5 give 32 hex characters, 20 for SHA-1 give 40.
  util::Result<std::string> Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return util::Error("digest failed");
    return util::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Reads the source for the cipher, stopping once the context has ended.
class sourceReader final : public util::Reader {
 public:
  // Keeps references only, so the context and the file must outlive the reader.
  sourceReader(const util::Context& ctx, platform::File& file) : ctx_(ctx), file_(file) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (util::Error err = ctx_.Err(); !err.ok()) return err;
    return file_.Read(buf, n);
  }

 private:
  const util::Context& ctx_;
  platform::File& file_;
};

// Writes the copy, feeding the digest and counting the bytes.
class copyWriter final : public util::Writer {
 public:
  copyWriter(platform::File& file, digester& d, int64_t& size)
      : file_(file), digest_(d), size_(size) {}
  util::Error Write(const char* buf, size_t n) override {
    // The file is written first: if that fails, digest and size still describe only the bytes
    // written before.
    if (util::Error err = file_.Write(std::string_view(buf, n)); !err.ok()) return err;
    digest_.Update(buf, n);
    size_ += static_cast<int64_t>(n);
    return {};
  }

 private:
  platform::File& file_;
  digester& digest_;
  int64_t& size_;
};

}  // namespace

util::Result<LocalSource> openRegularFile(const model::Path& path) {
  // Without the non-blocking flag, opening a FIFO that has no writer would hang here, before its
  // kind could be checked.
  auto file = platform::OpenFile(path.String(),
                                 platform::kOpenReadOnly | platform::kOpenNoFollow |
                                     platform::kOpenNonBlock,
                                 0);
  if (!file.ok()) {
    // With no-follow, a symbolic link as the last component makes open fail with ELOOP. That is
    // marked permanent, while other open errors go back unmarked.
    if (util::ErrnoOf(file.error()) == ELOOP) {
      return NewPermanentError(util::Error(util::Format("不是普通文件(符号链接): %v", path)));
    }
    return file.error();
  }
  // The kind is read from the open descriptor, so replacing the path after the open cannot change
  // what was checked.
  auto st = file->Stat();
  if (!st.ok()) return st.error();
  if (st->kind != platform::EntryKind::kRegular) {
    return NewPermanentError(util::Error(util::Format("不是普通文件: %v", path)));
  }
  return LocalSource{std::move(*file), *st};
}

util::Result<std::string> digestOf(const util::Context& ctx, const model::HashMethod& method,
                                   platform::File& file, int64_t size,
                                   const fs::IOCallback& progress) {
  auto d = digester::For(method);
  if (!d.ok()) return d.error();
  std::vector<char> buf(kChunk);
  int64_t done = 0;
  for (;;) {
    if (util::Error err = ctx.Err(); !err.ok()) return err;
    auto n = file.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    // Zero bytes means end of file. The loop does not stop at size, so a file that grew is
    // digested to its present end and done may pass size.
    if (*n == 0) break;
    d->Update(buf.data(), *n);
    done += static_cast<int64_t>(*n);
    // With full reads, a 600 KiB file reports done as 262144, 524288 and 614400, the last chunk
    // being 90112 bytes.
    if (progress && size > 0) progress(size, done, static_cast<int64_t>(*n));
  }
  return d->Hex();
}

util::Result<size_t> FileStream::Read(char* buf, size_t n) {
  if (util::Error err = ctx_.Err(); !err.ok()) return err;
  return file_.Read(buf, n);
}

util::Error FileStream::Seek(int64_t offset) {
  auto at = file_.Seek(offset, platform::Whence::kStart);
  return at.ok() ? util::Error() : at.error();
}

// path_ stays empty until Make has created its file, so an object dropped earlier removes nothing.
EncryptedCopy::~EncryptedCopy() {
  file_.Close();
  if (!path_.empty()) {
    if (util::Error err = platform::RemoveAll(path_); !err.ok()) {
      logger().Errorf("failed to remove encrypted copy '%v': %v", path_, err);
    }
  }
}

util::Result<std::unique_ptr<EncryptedCopy>> EncryptedCopy::Make(
    const util::Context& ctx, platform::File& source, const std::string& dir,
    const std::string& key, const std::string& iv, const model::HashMethod& method) {
  // Method and key are checked before the disk is touched, so bad settings leave neither a
  // directory nor a file behind.
  auto d = digester::For(method);
  if (!d.ok()) return d.error();
  auto enc = fs::NewAESCryptor(key, iv);
  if (!enc.ok()) return enc.error();
  if (util::Error err = ensurePrivateDir(dir); !err.ok()) return err;

  // The constructor is private, which rules out make_unique. The object is on the heap, so the
  // references copyWriter takes to its fields stay valid when the pointer is returned.
  std::unique_ptr<EncryptedCopy> copy(new EncryptedCopy());
  std::string path = dir + "/" + util::NewUuid() + kEncryptSuffix;
  // Exclusive creation fails on a name that already exists instead of opening and overwriting that
  // entry.
  auto file = platform::OpenFile(
      path, platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenExclusive, 0600);
  // path_ is set only after this check; otherwise the destructor could delete an entry this object
  // did not create.
  if (!file.ok()) return file.error();
  copy->file_ = std::move(*file);
  copy->path_ = path;  // from here on the destructor removes it

  sourceReader reader(ctx, source);
  copyWriter writer(copy->file_, *d, copy->size_);
  // Any failure from here on drops copy, and its destructor deletes the partly written file.
  if (util::Error err = (*enc)->Encrypt(reader, writer); !err.ok()) {
    logger().Errorf("failed to encrypt file '%v': %v", source.Name(), err);
    return err;
  }
  auto hex = d->Hex();
  if (!hex.ok()) return hex.error();
  copy->hash_ = *hex;
  // Writing left the offset at the end, where the next reader would get no bytes.
  if (auto at = copy->file_.Seek(0, platform::Whence::kStart); !at.ok()) return at.error();
  return copy;
}

util::Error ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // This result is not examined: if a parent is still missing, MakeDir below fails and reports it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  util::Error made = platform::MakeDir(dir, 0700);
  if (!made.ok() && !platform::IsExist(made)) return made;
  // An existing entry passes the check above, so its kind is tested here. Lstat describes a link
  // itself, so a link to a directory is refused too.
  auto st = platform::Lstat(dir);
  if (!st.ok()) return st.error();
  if (st->kind != platform::EntryKind::kDirectory) {
    return util::Error(util::Format("不是目录: %v", dir));
  }
  // MakeDir's mode does not affect a directory that was already there, so group and other access
  // is taken away explicitly.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return util::ErrnoError("chmod " + dir, ec.value());
  return {};
}

// Goes by the suffix alone and cannot tell a leftover from a copy in use, so call it only while no
// task has a copy in dir.
void removeStaleCopies(const std::string& dir) {
  platform::DirReader reader;
  if (!reader.Open(dir).ok()) return;
  const std::string suffix = kEncryptSuffix;
  for (;;) {
    auto names = reader.Read(1000);
    // Names arrive in batches of up to 1000. An empty batch ends the scan, and so does a read
    // error.
    if (!names.ok() || names->empty()) return;
    for (const auto& name : *names) {
      // The suffix has 12 characters. A name of 12 or fewer is skipped, which also keeps the
      // subtraction from wrapping; "a.__encrypt__" has 13 and is compared from position 1.
      if (name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      if (util::Error err = platform::RemoveAll(dir + "/" + name); !err.ok()) {
        logger().Warningf("failed to remove encrypted copy '%v': %v", name, err);
      }
    }
  }
}

}  // namespace syncagent::transfer
