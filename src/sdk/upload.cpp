// Direct upload to the service: the file streamed inside a multipart/form-data body.
#include "sdk/upload.h"

#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/v3_impl.h"
#include "util/encoding.h"
#include "util/url.h"

namespace syncagent::sdk {

FileMultipart::FileMultipart(util::Context ctx, std::shared_ptr<Reader> content,
                             std::string dashBoundary, int64_t fileSize)
    : ctx_(std::move(ctx)), content_(std::move(content)), boundary_(std::move(dashBoundary)) {
  opening_ = boundary_ + "\r\n" +
             "Content-Disposition: form-data; name=\"filename\"; filename=\"filename\"\r\n" +
             "Content-Type: application/octet-stream\r\n\r\n";
  closing_ = "\r\n" + boundary_ + "--\r\n";
  // With a 70-character boundary_ the opening is 184 bytes and the closing 76, so a 100-byte file
  // gives 360. The content must deliver exactly fileSize bytes, as this sum becomes the
  // Content-Length.
  length_ = static_cast<int64_t>(opening_.size() + closing_.size()) + fileSize;
}

// stat_ goes from 0 (opening) to 1 (content) to 2 (closing). One call returns bytes of one section
// only, and n must be above 0 because a result of 0 means the end.
util::Result<size_t> FileMultipart::Read(char* buf, size_t n) {
  if (ctx_.Done()) return ctx_.Err();
  for (;;) {
    if (stat_ == 0 || stat_ == 2) {
      const std::string& text = stat_ == 0 ? opening_ : closing_;
      if (pos_ < text.size()) {
        size_t k = std::min(n, text.size() - pos_);
        std::memcpy(buf, text.data() + pos_, k);
        pos_ += k;
        return k;
      }
      if (stat_ == 2) return size_t{0};
      stat_ = 1;
      pos_ = 0;
    }
    auto k = content_->Read(buf, n);
    if (!k.ok() || *k > 0) return k;
    // The content's 0 is not passed on, since it would end the body before the closing text; the
    // loop sends that text next, with pos_ still 0.
    stat_ = 2;
  }
}

util::Result<std::string> NewUploadBoundary() {
  auto r = RandomBytes(30);
  if (!r.ok()) return r.error();
  return "----------" + util::HexEncode(*r);
}

util::Result<FileMetadata> v3Impl::Upload(const util::Context& ctx, const UploadInput& in) {
  auto boundary = NewUploadBoundary();
  if (!boundary.ok()) return boundary.error();
  if (!in.Body) return util::Error("文件数据未设置");
  // A body that was read before is sent from its first byte again.
  if (auto err = in.Body->Seek(0); !err.ok()) return err;
  auto body = std::make_shared<FileMultipart>(ctx, in.Body, *boundary, in.FileSize);
  Params p;
  p.Body = body;
  Response<FileMetadata> out;
  Request r = NewSignRequest({"POST", "/upload/file", Raw}, p, &out);
  r.ctx = ctx;
  r.Headers["S-FileName"] = util::PathEscape(in.FileName);
  r.Headers["S-Hash"] = in.Hash;
  r.Headers["S-Pid"] = std::to_string(in.ParentPathID);
  r.Headers["S-FileSize"] = std::to_string(in.FileSize);
  r.Headers["S-Overwrite"] = in.Overwrite ? "1" : "0";
  // The header leaves out the two dashes that introduce a delimiter: 10 dashes in the body, 8
  // here.
  r.Headers["Content-Type"] = "multipart/form-data; boundary=" + boundary->substr(2);
  r.Headers["Content-Length"] = std::to_string(body->Length());
  if (auto err = r.Send(); !err.ok()) {
    log_.Warningf("上传失败: %v", err);
    return err;
  }
  if (auto err = out.Error(); !err.ok()) return err;
  return std::move(out.Content);
}

}  // namespace syncagent::sdk
