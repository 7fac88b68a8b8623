#include "transfer/local_source.h"

#include "fs/cipher.h"
#include "fs/hash_tool.h"
#include "util/format.h"
#include "util/io.h"
#include "util/log.h"
#include "util/uuid.h"

namespace syncagent::transfer {

namespace {

const util::Logger log("Task");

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
  copyWriter(platform::File& file, fs::Digester& d, int64_t& size)
      : file_(file), digest_(d), size_(size) {}
  util::Error Write(const char* buf, size_t n) override {
    if (util::Error err = file_.Write(std::string_view(buf, n)); !err.ok()) return err;
    digest_.Update(buf, n);
    size_ += static_cast<int64_t>(n);
    return {};
  }

 private:
  platform::File& file_;
  fs::Digester& digest_;
  int64_t& size_;
};

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

EncryptedCopy::~EncryptedCopy() {
  file_.Close();
  if (!path_.empty()) {
    if (util::Error err = localFs_->Remove(model::NewPath(path_)); !err.ok()) {
      log.Errorf("failed to remove encrypted copy '%v': %v", path_, err);
    }
  }
}

util::Result<std::unique_ptr<EncryptedCopy>> EncryptedCopy::Make(
    const util::Context& ctx, std::shared_ptr<fs::LocalFs> localFs, platform::File& source,
    const std::string& dir, const std::string& key, const std::string& iv,
    const model::HashMethod& method) {
  auto d = fs::Digester::For(method);
  if (!d.ok()) return d.error();
  auto enc = fs::NewAESCryptor(key, iv);
  if (!enc.ok()) return enc.error();
  if (util::Error err = localFs->MakePrivateDir(model::NewPath(dir)); !err.ok()) return err;

  std::unique_ptr<EncryptedCopy> copy(new EncryptedCopy());
  copy->localFs_ = std::move(localFs);
  std::string path = dir + "/" + util::NewUuid() + std::string(fs::kEncryptSuffix);
  auto file = copy->localFs_->OpenFile(
      model::NewPath(path),
      platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenExclusive, 0600);
  if (!file.ok()) return file.error();
  copy->file_ = std::move(*file);
  copy->path_ = path;  // from here on the destructor removes it

  sourceReader reader(ctx, source);
  copyWriter writer(copy->file_, *d, copy->size_);
  if (util::Error err = (*enc)->Encrypt(reader, writer); !err.ok()) {
    log.Errorf("failed to encrypt file '%v': %v", source.Name(), err);
    return err;
  }
  auto hex = d->Hex();
  if (!hex.ok()) return hex.error();
  copy->hash_ = *hex;
  if (auto at = copy->file_.Seek(0, platform::Whence::kStart); !at.ok()) return at.error();
  return copy;
}

void removeStaleCopies(fs::LocalFs& localFs, const std::string& dir) {
  auto entries = localFs.List(util::Context::Background(), model::NewPath(dir), nullptr);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    if (!endsWith(e.Filename, fs::kEncryptSuffix)) continue;
    if (util::Error err = localFs.Remove(model::NewPath(dir).NewChild(e.Filename)); !err.ok()) {
      log.Warningf("failed to remove encrypted copy '%v': %v", e.Filename, err);
    }
  }
}

}  // namespace syncagent::transfer
