#include "fs/hash_tool.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "i18n/i18n.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::fs {

namespace {

const util::Logger log("HashTool");

// Lets unique_ptr free the OpenSSL context on every return path, including cancellation and read
// errors in the middle of the loop.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

struct Digester::State {
  MdCtx ctx;
};

Digester::~Digester() = default;
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;

util::Result<Digester> Digester::For(const model::HashMethod& method) {
  const EVP_MD* md = nullptr;
  if (method == model::HashMethodMd5) {
    md = EVP_md5();
  } else if (method == model::HashMethodSha1) {
    md = EVP_sha1();
  } else {
    log.Errorf("不支持的Hash方法: %v", method);
    return util::Error(util::Format(i18n::Tr("不支持的Hash方法: %v"), method));
  }
  Digester d;
  d.state_ = std::make_unique<State>();
  d.state_->ctx.reset(EVP_MD_CTX_new());
  if (!d.state_->ctx || EVP_DigestInit_ex(d.state_->ctx.get(), md, nullptr) != 1) {
    return util::Error("计算文件hash时,初始化摘要失败");
  }
  return d;
}

void Digester::Update(const char* buf, size_t n) { EVP_DigestUpdate(state_->ctx.get(), buf, n); }

util::Result<std::string> Digester::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &len) != 1) {
    return util::Error("计算文件hash时,摘要计算失败");
  }
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

util::Result<model::Hash> hashToolImpl::ComputeHash(const util::Context& ctx,
                                                    const model::HashMethod& method,
                                                    const model::Path& path,
                                                    const IOCallback& ioCallback) {
  auto info = localFs_->GetFileInfo(path);
  if (!info.ok()) {
    log.Errorf("获取需要计算Hash的文件出错: path: %v, error: %v", path, info.error());
    return info.error();
  }
  if (info->IsDir()) {
    log.Errorf("需要计算Hash的文件是目录: %v", path);
    return util::Error(util::Format(i18n::Tr("需要计算Hash的文件是目录: %v"), path));
  }
  if (method != model::HashMethodMd5 && method != model::HashMethodSha1) {
    log.Errorf("不支持的Hash方法: %v", method);
    return util::Error(util::Format(i18n::Tr("不支持的Hash方法: %v"), method));
  }
  auto file = localFs_->OpenFile(path, platform::kOpenReadOnly, 0400);
  if (!file.ok()) {
    log.Errorf("打开需要计算Hash的文件出错:path:%v, error:%v", path, file.error());
    return file.error();
  }
  return ComputeHashOf(ctx, method, *file, info->Size, ioCallback);
}

util::Result<model::Hash> hashToolImpl::ComputeHashOf(const util::Context& ctx,
                                                      const model::HashMethod& method,
                                                      platform::File& file, int64_t size,
                                                      const IOCallback& ioCallback) {
  auto digest = Digester::For(method);
  if (!digest.ok()) return digest.error();
  int64_t total = 0;
  bool warned = false;
  // Read ahead in large blocks, consumed step by step as if each step had been read on its own.
  // A small file gets a buffer no larger than itself.
  const size_t bufSize = static_cast<size_t>(std::clamp<int64_t>(
      size, static_cast<int64_t>(kHashChunk), static_cast<int64_t>(kHashReadSize)));
  std::unique_ptr<char[]> buf(new char[bufSize]);
  size_t have = 0, at = 0;
  for (;;) {
    if (util::Error err = ctx.Err(); !err.ok()) return err;
    if (at == have) {
      auto n = file.Read(buf.get(), bufSize);
      if (!n.ok()) {
        log.Errorf("计算文件hash时,读取文件出错: path:%v, error:%v", file.Name(), n.error());
        return n.error();
      }
      if (*n == 0) break;
      have = *n;
      at = 0;
    }
    const size_t step = std::min(kHashChunk, have - at);
    digest->Update(buf.get() + at, step);
    at += step;
    total += static_cast<int64_t>(step);
    if (total > size && !warned) {
      warned = true;  // once per file: a growing file would otherwise log every chunk
      log.Warningf("计算文件hash值时,文件信息已改变: path:%v, error:%v", file.Name(),
                   util::Format("size %v, read %v", size, total));
    }
    if (ioCallback && size > 0) ioCallback(size, total, static_cast<int64_t>(step));
  }
  auto hex = digest->Hex();
  if (!hex.ok()) return hex.error();
  return model::ParseHash(*hex);
}

std::unique_ptr<HashTool> NewHashTool(std::shared_ptr<LocalFs> localFs) {
  return std::make_unique<hashToolImpl>(std::move(localFs));
}

}  // namespace syncagent::fs
