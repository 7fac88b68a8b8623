// Content routes: the direct upload of a streamed multipart body and the ranged download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "codes.h"
#include "drive.h"
#include "multipart.h"
#include "service.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text_case.h"
#include "util/url.h"

namespace syncagent::emulator {

namespace {
const util::Logger log("emulator-content");
// Size of the one buffer that uploadFile reuses for the whole body, so the read buffer does not
// grow with the file.
constexpr size_t kReadChunk = 64 * 1024;

// Accepts a decimal number only if it fills the whole text: "12" gives 12, while "", "12x" and a
// value beyond int64_t give nullopt. from_chars takes a minus sign, so a caller that needs a
// non-negative number must test for it, as uploadFile does for the size.
std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Positions alone cannot describe an empty file: start 0 and end 0 would be one byte, so download
// looks at the size as well.
struct Range {
  uint64_t start = 0, end = 0;  // inclusive
  bool partial = false;
  bool unsatisfiable = false;
};

// A position of a byte range: digits only; a value beyond 2^64-1 saturates (a range end that
// large means "to the end").
std::optional<uint64_t> RangePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The division tests for overflow before multiplying. Once v is UINT64_MAX it stays there for
    // further digits, while 18446744073709551615 itself is still computed exactly.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range. A header that is not one well-formed
// range (several ranges, a position that is not a number, an end before the start) is ignored
// and the whole content is served; a start beyond the content, or a zero-length suffix, cannot be
// satisfied; an end beyond the content is clamped to it.
Range ParseRange(const std::string& header, uint64_t size) {
  // For an empty file size - 1 would wrap around, hence the zero.
  Range whole{0, size == 0 ? 0 : size - 1, false, false};
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return whole;
  std::string_view spec = std::string_view(header).substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {  // suffix range: the last n bytes
    auto n = RangePosition(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return Range{0, 0, true, true};
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to 1000 bytes and
    // gives 0 to 999. Without the min the subtraction would wrap.
    return Range{size - std::min(*n, size), size - 1, true, false};
  }
  auto a = RangePosition(first);
  std::optional<uint64_t> b;
  if (!last.empty()) b = RangePosition(last);
  if (!a || (!last.empty() && (!b || *b < *a))) return whole;
  // With size 0 this catches every start position, so size - 1 below cannot wrap.
  if (*a >= size) return Range{0, 0, true, true};
  // With size 1000, "bytes=900-5000" gives 900 to 999.
  return Range{*a, b ? std::min(*b, size - 1) : size - 1, true, false};
}
}  // namespace

// Takes the metadata from headers and the content from the body. One transaction checks the
// target, the body is then streamed into a blob writer with no transaction open, and a second
// transaction commits the blob and creates the entry. Size and digest are compared in between, so
// content that does not match the headers is never committed.
Reply Service::uploadFile(Call& c) {
  auto parent = ToInt(c.ex.Header("S-Pid"));
  auto size = ToInt(c.ex.Header("S-FileSize"));
  auto escapedName = util::PathUnescape(c.ex.Header("S-FileName"));
  std::string hash = util::AsciiLower(c.ex.Header("S-Hash"));
  bool overwrite = c.ex.Header("S-Overwrite") == "1";
  std::string boundary = MultipartParser::BoundaryOf(c.ex.Header("Content-Type"));
  if (!parent || !size || *size < 0)
    return Reply::Fail(codes::kBadRequest, "参数错误: S-Pid/S-FileSize");
  if (!escapedName.ok()) return Reply::Fail(codes::kBadName, "文件名不合法");
  const std::string& name = *escapedName;
  // An MD5 digest has 32 hexadecimal digits, a SHA-1 digest 40. The header was lowered above
  // because it is later compared as text with the computed digest.
  if (hash.size() != (hashAlgorithm() == "md5" ? 32u : 40u) || !util::HexDecode(hash).ok()) {
    return Reply::Fail(codes::kBadHash, "S-Hash 不是" + hashAlgorithm() + "摘要");
  }
  if (boundary.empty()) return Reply::Fail(codes::kBadMultipart, "不是multipart/form-data请求");

  // Refuse early what cannot succeed, before the content travels.
  Failure pre = store_->Tx([&](SQLite::Database& db) -> Failure {
    Drive drive(db, hashAlgorithm());
    auto p = drive.Resolve(c.userId, *parent);
    if (!p.ok()) return Failure{codes::kParentMissing, "父目录不存在"};
    if (auto f = drive.CheckWritable(*p.value)) return f;
    if (!ValidName(name)) return Failure{codes::kBadName, "文件名不合法"};
    auto existing = drive.Child(p.value->spaceId, p.value->id, name);
    // A file is replaced only with overwrite set; a folder of that name blocks the upload either
    // way.
    if (existing && (!overwrite || existing->IsFolder())) {
      return Failure{codes::kExists, "同名文件已存在"};
    }
    // Only the growth is checked against the quota: replacing a 300-byte file with 1000 bytes asks
    // for 700, and a smaller replacement asks for a negative amount.
    return drive.CheckQuota(p.value->spaceId, *size - (existing ? existing->size : 0));
  });
  if (pre) return Reply::Fail(pre.code, pre.msg);

  auto writer = blobs_.NewWriter();
  if (!writer.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  BlobWriter& w = **writer;
  // The callback holds w by reference, so the writer has to outlive the parser.
  MultipartParser parser(boundary, [&](const char* d, size_t n) { return w.Write(d, n); });
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = c.ex.ReadSome(buf.data(), buf.size());
    if (!n.ok()) return Reply::Fail(codes::kBadRequest, "请求数据不完整");
    if (*n == 0) break;
    if (auto e = parser.Feed(buf.data(), *n); !e.ok()) {
      return Reply::Fail(codes::kBadMultipart, "multipart格式错误: " + e.Message());
    }
  }
  if (auto e = parser.Finish(); !e.ok())
    return Reply::Fail(codes::kBadMultipart, "multipart格式错误: " + e.Message());
  if (auto e = w.Finish(); !e.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  const Digester& d = w.Digests();
  if (static_cast<int64_t>(d.Size()) != *size) {
    return Reply::Fail(codes::kSizeMismatch, "文件大小与S-FileSize不符");
  }
  if (hash != (hashAlgorithm() == "md5" ? d.Md5() : d.Sha1())) {
    return Reply::Fail(codes::kHashMismatch, "文件内容与S-Hash不符");
  }
  // The blob is named by its SHA-1 even when the service works with MD5, so equal content shares
  // one blob.
  Content content{d.Sha1(), d.Md5(), d.Sha1(), *size};
  return store_->Tx([&](SQLite::Database& db) {
    Drive drive(db, hashAlgorithm());
    if (auto e = blobs_.Commit(w); !e.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
    // The drive may have changed while the body travelled, so the parent is passed by id instead
    // of reusing the entry found in the first transaction.
    auto e = drive.PutFile(c.userId, *parent, name, content, overwrite, "upload");
    if (!e.ok()) {
      // The blob is committed by now but may also be the content of another file, so it goes only
      // if nothing uses it.
      if (!drive.BlobInUse(content.blob)) blobs_.Remove(content.blob);
      return Reply::Fail(e.failure.code, e.failure.msg);
    }
    return Reply::Ok(drive.Metadata(*e.value, false));
  });
}

// Finds the blob's name in a transaction, then opens and sends the content after it, so a slow
// client does not hold the transaction. The answer is written straight to the exchange, and
// Reply::Sent is returned in place of a body.
Reply Service::download(Call& c) {
  auto id = c.IntParam("FileId");
  if (!id) return Reply::Fail(codes::kBadRequest, "参数错误: FileId");
  int64_t version = c.IntParam("Version").value_or(0);
  struct Found {
    Failure failure;
    std::string blob;
  };
  Found found = store_->Tx([&](SQLite::Database& db) -> Found {
    Drive drive(db, hashAlgorithm());
    auto e = drive.Resolve(c.userId, *id);
    if (!e.ok()) return Found{e.failure, ""};
    if (e.value->IsFolder()) return Found{Failure{codes::kNotFolder, "文件夹不能下载"}, ""};
    if (drive.EffectivePerm(*e.value).find('R') == std::string::npos) {
      return Found{Failure{codes::kNoPermission, "没有读取权限"}, ""};
    }
    // Version 0, the default, means the current content; the current version's own id gives the
    // same blob without a query.
    if (version == 0 || version == e.value->versionId) return Found{{}, e.value->blob};
    // The entry_id condition keeps a version of another file from being served under this file's
    // permission check.
    SQLite::Statement q(db, "SELECT blob FROM versions WHERE id = ? AND entry_id = ?");
    q.bind(1, version);
    q.bind(2, *id);
    if (!q.executeStep()) return Found{Failure{codes::kNoVersion, "版本不存在"}, ""};
    return Found{{}, q.getColumn(0).getString()};
  });
  if (found.failure) return Reply::Fail(found.failure.code, found.failure.msg);
  int fd = blobs_.Open(found.blob);
  if (fd < 0) {
    log.Errorf("content %v of file %v is missing", found.blob, *id);
    return Reply::Fail(codes::kNotInStorage, "文件内容丢失");
  }
  struct stat st {};
  ::fstat(fd, &st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  Range range = ParseRange(c.ex.Header("Range"), size);
  if (range.unsatisfiable) {
    ::close(fd);
    Json body = {{"Code", codes::kRangeNotSatisfiable},
                 {"Message", "range not satisfiable"},
                 {"DisplayMsg", "请求的范围超出文件大小"},
                 {"Content", nullptr}};
    (void)c.ex.Respond(416, "application/json; charset=utf-8", body.dump(),
                       {{"Content-Range", "bytes */" + std::to_string(size)}});
    return Reply::Sent();
  }
  HeaderList headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes. An empty file has 0 for both
  // and would otherwise count as one byte.
  uint64_t length = size == 0 ? 0 : range.end - range.start + 1;
  if (range.partial) {
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                              std::to_string(range.end) + "/" +
                                              std::to_string(size));
  }
  auto err = c.ex.RespondFile(range.partial ? 206 : 200, headers, fd, range.start, length);
  ::close(fd);
  // Part of the answer may have gone out by now, so an error can only be logged.
  if (!err.ok()) log.Infof("download of %v ended early: %v", *id, err);
  return Reply::Sent();
}

}  // namespace syncagent::emulator
