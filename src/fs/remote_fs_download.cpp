// RemoteFs download: into "<target>.__download__", resumed from the caller's saved progress,
// through a translator, checked against the service's digest, then renamed into place. A download
// cut short by the network or a stop may keep what arrived, when the caller records it
// (DownloadCallbacks::keepPartial).
#include <cerrno>
#include <optional>

#include "fs/hash_tool.h"
#include "fs/own_files.h"
#include "fs/remote_fs_impl.h"
#include "fs/safe_names.h"
#include "i18n/i18n.h"
#include "platform/file.h"
#include "platform/file_stat.h"
#include "sdk/errors.h"
#include "sdk/http_client.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::fs {

const util::Error ErrDigestMismatch = util::Error::Sentinel("下载的内容与云端的hash不一致");

namespace {

const util::Logger log("RemoteFs");

constexpr size_t kCopyBufferSize = 32 * 1024;

// The answer stream as a util::Reader that stops once the transfer is cancelled.
class bodyReader final : public util::Reader {
 public:
  bodyReader(util::Context ctx, sdk::Reader& body) : ctx_(std::move(ctx)), body_(body) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_.Done()) return util::ErrCanceled;
    return body_.Read(buf, n);
  }

 private:
  util::Context ctx_;
  sdk::Reader& body_;
};

// The answer stream fed to a digester on its way to the translator.
class digestingReader final : public util::Reader {
 public:
  digestingReader(util::Reader& in, Digester* digester) : in_(in), digester_(digester) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    auto got = in_.Read(buf, n);
    if (got.ok() && digester_ != nullptr) digester_->Update(buf, *got);
    return got;
  }

 private:
  util::Reader& in_;
  Digester* digester_;
};

// A digester for `expect` fed with the first `offset` bytes of `file` (what a resume keeps);
// nothing when `expect` names no method computed here.
util::Result<std::optional<Digester>> startDigest(const model::Hash& expect, platform::File& file,
                                                  int64_t offset) {
  if (expect.Method() != model::HashMethodMd5 && expect.Method() != model::HashMethodSha1) {
    return std::optional<Digester>();
  }
  auto digester = Digester::For(expect.Method());
  if (!digester.ok()) return digester.error();
  std::string buf(kCopyBufferSize, '\0');
  for (int64_t at = 0; at < offset;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(offset - at, buf.size()));
    auto n = file.ReadAt(buf.data(), want, at);
    if (!n.ok()) return n.error();
    if (*n == 0) return util::Error(util::Format("临时文件比下载进度短: %v < %v", at, offset));
    digester->Update(buf.data(), *n);
    at += static_cast<int64_t>(*n);
  }
  return std::optional<Digester>(std::move(*digester));
}

// ErrDigestMismatch (with the path and both digests) unless `digester` gives `expect`'s digest.
util::Error checkDigest(std::optional<Digester>& digester, const model::Hash& expect,
                        const std::string& path) {
  if (!digester) return {};
  auto got = digester->Hex();
  if (!got.ok()) return got.error();
  if (model::Hash(expect.Method(), *got).Equal(expect)) return {};
  log.Errorf("下载的内容与云端的hash不一致: %v, 云端: %v, 收到: %v", path, expect.Digest(), *got);
  return util::Error::WithCause(util::Format("%v: %v", ErrDigestMismatch.Message(), path),
                                ErrDigestMismatch);
}

// The download sink: reports every successful write with its size.
class wrappedWriter final : public util::Writer {
 public:
  wrappedWriter(platform::File& file, std::function<void(int64_t)> callback)
      : file_(file), callback_(std::move(callback)) {}
  util::Error Write(const char* buf, size_t n) override {
    if (auto err = file_.Write(std::string_view(buf, n)); !err.ok()) return err;
    callback_(static_cast<int64_t>(n));
    return {};
  }

 private:
  platform::File& file_;
  std::function<void(int64_t)> callback_;
};

// Where to resume: the saved progress when the temporary file holds at least that many bytes
// and the remote file is longer, else 0.
util::Result<int64_t> resumeOffset(const std::string& tmp, int64_t saved, int64_t fileSize) {
  if (saved <= 0) return int64_t{0};
  auto st = platform::Lstat(tmp);
  if (!st.ok()) {
    if (platform::IsNotExist(st.error())) return int64_t{0};
    log.Errorf("无法获取临时文件 '%v' 的文件信息: %v", tmp, st.error());
    return util::Error::WithCause(
        util::Format(i18n::Tr("无法获取临时文件 '%v' 的文件信息: %v"), tmp, st.error()),
        st.error());
  }
  if (st->size < saved) {
    log.Warningf("'%v' 保存的下载进度为 %v, 大于本地的临时文件 %v", tmp, saved, st->size);
    return int64_t{0};
  }
  // Nothing left to ask for: a range starting at the end of the file cannot be satisfied, so a
  // record at (or past) the remote size starts again instead of failing on every attempt.
  if (saved >= fileSize) {
    log.Warningf("'%v' 保存的下载进度为 %v, 不小于云端文件 %v, 重新下载", tmp, saved, fileSize);
    return int64_t{0};
  }
  return saved;
}

constexpr int kTempNameTries = 100;

// The temporary file of a download and how it was come by.
struct tempFile {
  platform::File file;
  std::string path;
  bool resumed = false;  // the recorded file, kept for the resume
};

// The temporary file for a download to `localPath`: when `resume`, the recorded one at the usual
// name, opened without following a link; when `owned` (recorded as ours, nothing to resume), the
// usual name taken over as a regular file, never through a link; else (or when that fails) a new
// file made exclusively, at the first free name when something not recorded as ours has the
// usual one. Nothing else found at those names is followed, truncated or removed.
util::Result<tempFile> openTemp(const std::string& localPath, bool resume, bool owned) {
  const std::string usual = DownloadTempPath(localPath);
  if (resume) {
    auto kept = platform::OpenFile(usual, platform::kOpenReadWrite | platform::kOpenNoFollow, 0);
    if (kept.ok()) return tempFile{std::move(*kept), usual, true};
    log.Warningf("无法打开保存的下载临时文件, 重新下载: %v: %v", usual, kept.error());
  } else if (owned) {
    auto st = platform::Lstat(usual);
    if (st.ok() && st->kind == platform::EntryKind::kRegular) {
      auto ours = platform::OpenFile(usual,
                                     platform::kOpenReadWrite | platform::kOpenNoFollow |
                                         platform::kOpenTruncate | platform::kOpenNonBlock,
                                     0);
      if (ours.ok()) return tempFile{std::move(*ours), usual, false};
    }
  }
  const int flags = platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenExclusive |
                    platform::kOpenNoFollow;
  util::Error err;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::string path =
        attempt == 0 ? usual : DownloadTempPath(util::Format("%s.%d", localPath, attempt));
    auto made = platform::OpenFile(path, flags, 0666);
    if (made.ok()) return tempFile{std::move(*made), path, false};
    err = made.error();
    if (!platform::IsExist(err) && util::ErrnoOf(err) != ELOOP) break;
    if (attempt == 0) log.Warningf("下载临时文件的名字已被占用, 不是本程序记录的, 保留: %v", path);
  }
  return err;
}

}  // namespace

util::Error CopyTranslator(util::Reader& from, util::Writer& to) {
  std::string buf(kCopyBufferSize, '\0');
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (auto err = to.Write(buf.data(), *n); !err.ok()) return err;
  }
}

util::Error remoteFsImpl::Download(const util::Context& ctx, const model::RemotePath& path,
                                   int64_t fileSize, const std::string& localPath,
                                   Translator translator, const DownloadCallbacks& cbs) {
  if (!IsSafeLocalTarget(localPath)) {
    log.Errorf("拒绝下载到不安全的本地路径: %q", localPath);
    return util::Error(util::Format("不安全的本地路径: %q", localPath));
  }
  int64_t saved = 0;
  bool owned = false;
  if (cbs.resumeLast) {
    auto last = cbs.resumeLast();
    if (!last.ok()) {
      return util::Error::WithCause(
          util::Format(i18n::Tr("获取断点下载数据出错: %v"), last.error()), last.error());
    }
    saved = last->FinishSize;
    // Only a caller that records its temporary files before making them says which are ours.
    owned = last->IsValid() && cbs.claimTemp != nullptr;
  }
  auto offset = resumeOffset(DownloadTempPath(localPath), saved, fileSize);
  if (!offset.ok()) return offset.error();
  // A fresh file at a free usual name is recorded as ours before it is made.
  if (*offset == 0 && !owned && cbs.claimTemp) {
    auto st = platform::Lstat(DownloadTempPath(localPath));
    if (!st.ok() && platform::IsNotExist(st.error())) {
      if (util::Error err = cbs.claimTemp(); !err.ok()) return err;
    }
  }
  auto opened = openTemp(localPath, *offset > 0, owned);
  if (!opened.ok()) return opened.error();
  platform::File file = std::move(opened->file);
  const std::string tmp = opened->path;
  // Only what is in the file at the usual name can be resumed from later.
  const bool keepable = tmp == DownloadTempPath(localPath);
  int64_t finishSize = opened->resumed ? *offset : 0;
  std::shared_ptr<sdk::Reader> body;
  auto fail = [&](util::Error err) {
    if (body) body->Close();
    file.Close();
    // The request failing, the answer stream breaking off, or a stop.
    const bool cutShort = IsNetworkError(err) || err.As<sdk::TransportError>() != nullptr ||
                          IsCancellation(err) || ctx.Done();
    if (cutShort && keepable && finishSize > 0 && cbs.keepPartial && cbs.keepPartial(finishSize)) {
      log.Infof("下载中断, 保留已下载的 %v 字节以便续传: %v", finishSize, tmp);
      return err;
    }
    platform::RemoveAll(tmp);
    return err;
  };

  if (auto err = file.Truncate(finishSize); !err.ok()) return fail(err);
  if (auto r = file.Seek(finishSize, platform::Whence::kStart); !r.ok()) return fail(r.error());
  auto digester = startDigest(cbs.expectHash, file, finishSize);
  if (!digester.ok()) return fail(digester.error());
  if (!*digester) log.Warningf("没有云端的hash, 下载的内容不能校验: %v", path.AsPath());

  sdk::DownloadInput in;
  in.FileId = path.FileID;
  in.VersionId = path.VersionID;
  in.RangeStart = finishSize;
  in.RangeEnd = finishSize < fileSize ? fileSize - 1 : -1;
  sdk::DownloadOutput out;
  if (auto err = api_->Download(ctx, in, out); !err.ok()) return fail(err);
  body = out.Body;
  if (!body) return fail(util::Error("下载没有返回数据"));
  if (out.ContentLength != fileSize - finishSize) {
    log.Errorf(
        "下载任务的range和返回的content-length不一致: range-start:%v, range-end:%v, "
        "content-length:%v",
        in.RangeStart, in.RangeEnd, out.ContentLength);
    return fail(util::Error(util::Format(
        i18n::Tr("下载任务的range和返回的content-length不一致: range-start:%v, range-end:%v, "
                 "content-length:%v"),
        in.RangeStart, in.RangeEnd, out.ContentLength)));
  }
  if (ctx.Done()) return fail(util::ErrCanceled);

  bodyReader stream(ctx, *body);
  digestingReader reader(stream, *digester ? &**digester : nullptr);
  wrappedWriter writer(file, [&](int64_t n) {
    finishSize += n;
    if (keepable && cbs.callbackBlockFinish) cbs.callbackBlockFinish(finishSize);
    if (cbs.callbackIO) cbs.callbackIO(fileSize, finishSize, n);
  });
  util::Error err = translator ? translator(reader, writer) : CopyTranslator(reader, writer);
  if (!err.ok()) return fail(err);

  body->Close();
  body.reset();
  if (auto e = file.Close(); !e.ok()) return fail(e);
  // A mismatch is never kept for a resume: the bytes already there may be the wrong ones.
  if (auto e = checkDigest(*digester, cbs.expectHash, localPath); !e.ok()) {
    platform::RemoveAll(tmp);
    return e;
  }
  if (auto e = platform::Rename(tmp, localPath); !e.ok()) {
    return fail(
        util::Error::WithCause(util::Format(i18n::Tr("文件下载完成后,重命名失败: %v"), e), e));
  }
  if (cbs.callbackComplete) {
    if (auto e = cbs.callbackComplete(); !e.ok()) log.Warningf("清除断点下载记录出错: %v", e);
  }
  return {};
}

}  // namespace syncagent::fs
