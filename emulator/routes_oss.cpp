// The object-store road: multipart uploads created, pre-authorised part by part, stored by the
// built-in object store under "/_oss/", completed with the standard multipart ETag, and turned
// into files by "/oss/create-file". Unfinished uploads expire.
#include <fcntl.h>
#include <unistd.h>

#include "codes.h"
#include "drive.h"
#include "service.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text_case.h"

namespace syncagent::emulator {

namespace {
const util::Logger log("emulator-oss");
constexpr size_t kReadChunk = 64 * 1024;
// Serves as the highest part number in ossPartParam and ossPutPart and as the longest list
// ossComplete takes.
constexpr int64_t kMaxParts = 10000;

// An upload id: 32 hexadecimal digits.
bool IsUploadId(const std::string& s) { return s.size() == 32 && util::HexDecode(s).ok(); }

// ETags travel in double quotes, while the digests in the database are bare. Every quote is
// dropped, not just an outer pair, and text without quotes comes back unchanged.
std::string Unquote(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

struct Upload {
  std::string bucket, key, hash;
  int64_t userId = 0;
};

// Finds the row by upload id alone. Callers have to compare bucket and key, and the owner where
// the request is made in a user's name. An upload past its expiry is still found until
// expireUploads deletes it.
std::optional<Upload> FindUpload(SQLite::Database& db, const std::string& uploadId) {
  SQLite::Statement q(db,
                      "SELECT bucket, object_key, hash, user_id FROM uploads WHERE upload_id = ?");
  q.bind(1, uploadId);
  if (!q.executeStep()) return std::nullopt;
  return Upload{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                q.getColumn(3).getInt64()};
}
}  // namespace

// Signs the single PUT that a part URL allows. ossPartParam puts the result into the URL, and
// ossPutPart computes it again from the values it receives, so a changed part number or expiry no
// longer matches. The newlines keep neighbouring fields apart: without them part 1 with expiry 23
// would sign the same text as part 12 with expiry 3.
std::string Service::partSignature(const std::string& bucket, const std::string& key,
                                   const std::string& uploadId, int64_t part,
                                   int64_t expires) const {
  return HmacSha1Hex(masterKey_, "PUT\n" + bucket + "\n" + key + "\n" + uploadId + "\n" +
                                     std::to_string(part) + "\n" + std::to_string(expires));
}

// Clears what is older than uploadExpirySeconds. The transaction drops the rows of unfinished
// uploads and of completed objects, along with blobs no longer in use; the parts of the uploads it
// collected are dropped afterwards, in the external store or on disk. ossCreate calls this before
// it opens a new upload.
void Service::expireUploads() {
  // With an expiry of 3600 seconds and a clock at 10000 the limit is 6400: a row created at 6399
  // goes, one created at 6400 stays.
  int64_t limit = NowUnix() - options_.uploadExpirySeconds;
  struct Expired {
    std::string id, bucket, key;
  };
  std::vector<Expired> expired = store_->Tx([&](SQLite::Database& db) {
    std::vector<Expired> out;
    SQLite::Statement q(db, "SELECT upload_id, bucket, object_key FROM uploads WHERE created < ?");
    q.bind(1, limit);
    while (q.executeStep()) {
      out.push_back(
          {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
    // The expired rows are all collected before the first is deleted, so the SELECT never steps
    // through a table that is being changed.
    for (const auto& [id, bucket, key] : out) {
      SQLite::Statement d(db, "DELETE FROM uploads WHERE upload_id = ?");
      d.bind(1, id);
      d.exec();
      SQLite::Statement p(db, "DELETE FROM parts WHERE upload_id = ?");
      p.bind(1, id);
      p.exec();
    }
    // Completed objects never turned into a file.
    std::vector<std::string> blobs;
    // The blob names have to be read before the DELETE below removes them. Both statements use the
    // same limit in the same transaction, so they cover the same rows.
    SQLite::Statement o(db, "SELECT blob FROM objects WHERE created < ?");
    o.bind(1, limit);
    while (o.executeStep()) blobs.push_back(o.getColumn(0).getString());
    SQLite::Statement od(db, "DELETE FROM objects WHERE created < ?");
    od.bind(1, limit);
    od.exec();
    Drive drive(db, hashAlgorithm());
    for (const auto& b : blobs) {
      // Blobs are named by their content, so a file or another object may share this one. Asking
      // after the DELETE means the rows just removed cannot count as a use.
      if (!drive.BlobInUse(b)) blobs_.Remove(b);
    }
    return out;
  });
  // This follows the transaction because aborting is a request to the external store, which should
  // not hold up the database. A failed abort is logged, and the loop goes on with the next upload.
  for (const auto& x : expired) {
    if (s3_) {
      if (auto e = s3_->Abort(x.bucket, x.key, x.id); !e.ok())
        log.Warningf("aborting an upload: %v", e);
    } else if (IsUploadId(x.id)) {
      // An id issued by an external store may have another form than the ones generated here. Only
      // the 32-digit form names local parts, so other ids are skipped.
      blobs_.RemoveParts(x.id);
    }
  }
  if (!expired.empty()) log.Infof("expired %v unfinished multipart uploads", expired.size());
}

// Opens a multipart upload. The client then asks ossPartParam for a URL for each part, sends the
// parts, calls ossComplete to join them and ossCreateFile to turn the object into a file, passing
// the UploadId, ObjectKey and Bucket from this answer where they are asked for.
Reply Service::ossCreate(Call& c) {
  auto hash = c.Param("Hash");
  if (!hash || hash->empty()) return Reply::Fail(codes::kBadRequest, "参数错误: Hash");
  expireUploads();
  // 16 random bytes give 32 hexadecimal digits. The key does not depend on the content, so two
  // uploads of the same file do not meet under one key.
  std::string key = "objects/" + util::HexEncode(RandomBytes(16));
  std::string uploadId = util::HexEncode(RandomBytes(16));
  if (s3_) {
    auto id = s3_->CreateMultipart(options_.bucket, key);
    if (!id.ok()) {
      log.Errorf("object store: %v", id.error());
      return Reply::Fail(codes::kInternal, "对象存储不可用");
    }
    // The external store knows the upload only by its own id, which therefore replaces the
    // generated one before the row is written.
    uploadId = *id;
  }
  store_->Tx([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO uploads(upload_id, user_id, bucket, object_key, hash, "
                        "created) VALUES(?, ?, ?, ?, ?, ?)");
    q.bind(1, uploadId);
    q.bind(2, c.userId);
    q.bind(3, options_.bucket);
    q.bind(4, key);
    q.bind(5, util::AsciiLower(*hash));
    q.bind(6, NowUnix());
    q.exec();
    return 0;
  });
  return Reply::Ok({{"UploadId", uploadId},
                    {"ObjectKey", key},
                    {"Host", options_.host + ":" + std::to_string(port_.load())},
                    {"Bucket", options_.bucket},
                    {"Endpoint", s3_ ? s3_->Url() : endpoint()}});
}

// Hands out the URL for one part. With an external store it points there, and the part does not
// pass through ossPutPart. Otherwise it is a path on this server whose query carries part number,
// upload id, expiry and signature.
Reply Service::ossPartParam(Call& c) {
  std::string bucket = c.Param("Bucket").value_or(""), key = c.Param("ObjectKey").value_or(""),
              uploadId = c.Param("UploadId").value_or("");
  auto part = c.IntParam("UploadNum");
  if (!part || *part < 1 || *part > kMaxParts)
    return Reply::Fail(codes::kBadRequest, "参数错误: UploadNum");
  auto up = store_->Tx([&](SQLite::Database& db) { return FindUpload(db, uploadId); });
  // An upload of another user gets the same answer as one that does not exist, so the reply does
  // not reveal it.
  if (!up || up->userId != c.userId || up->bucket != bucket || up->key != key) {
    return Reply::Fail(codes::kNoUpload, "分块上传不存在");
  }
  if (s3_) {
    return Reply::Ok(
        {{"Headers", Json::array()},
         {"Method", "PUT"},
         {"Uri", s3_->PresignPart(bucket, key, uploadId, *part, options_.partUrlLifetimeSeconds)},
         {"Endpoint", s3_->Url()}});
  }
  // The expiry is an absolute time and part of the signed text, because ossPutPart keeps no record
  // of issued URLs and gets the value back from the client.
  int64_t expires = NowUnix() + options_.partUrlLifetimeSeconds;
  std::string uri = "/_oss/" + bucket + "/" + key + "?partNumber=" + std::to_string(*part) +
                    "&uploadId=" + uploadId + "&Expires=" + std::to_string(expires) +
                    "&Signature=" + partSignature(bucket, key, uploadId, *part, expires);
  Json headers = Json::array({{{"K", "Content-Type"}, {"V", "application/octet-stream"}}});
  return Reply::Ok(
      {{"Headers", headers}, {"Method", "PUT"}, {"Uri", uri}, {"Endpoint", endpoint()}});
}

// Receives one part at a URL made by ossPartParam. It does not look at c.userId: the signature
// stands for the check made there. The body goes to a file of its own first and becomes the
// numbered part only when complete, so an interrupted PUT leaves an earlier copy of the part as it
// was.
Reply Service::ossPutPart(Call& c) {
  std::string rest = c.path.substr(std::string("/_oss/").size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return Reply::Fail(codes::kNoObject, "对象不存在");
  // Only the first slash divides: "b/objects/ab" is bucket "b" and key "objects/ab".
  std::string bucket = rest.substr(0, slash), key = rest.substr(slash + 1);
  std::string uploadId, signature;
  int64_t part = 0, expires = 0;
  for (const auto& [k, v] : c.query) {
    if (k == "uploadId") uploadId = v;
    if (k == "Signature") signature = v;
    // atoll gives 0 for text that is not a number, and part 0 is refused by the range test below.
    if (k == "partNumber") part = std::atoll(v.c_str());
    if (k == "Expires") expires = std::atoll(v.c_str());
  }
  // The form of the id and the signature are tested before the id is used for a query or a part
  // file.
  if (!IsUploadId(uploadId) || part < 1 || part > kMaxParts ||
      !ConstantTimeEqual(signature, partSignature(bucket, key, uploadId, part, expires))) {
    return Reply::Fail(codes::kBadSignature, "签名错误");
  }
  // Comes after the signature test, because only then is the expiry known to be the one that was
  // handed out.
  if (expires < NowUnix()) return Reply::Fail(codes::kPolicyExpired, "上传链接已过期");
  auto up = store_->Tx([&](SQLite::Database& db) { return FindUpload(db, uploadId); });
  if (!up || up->bucket != bucket || up->key != key)
    return Reply::Fail(codes::kNoUpload, "分块上传不存在");

  auto writer = blobs_.NewPartWriter(uploadId);
  if (!writer.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  BlobWriter& w = **writer;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = c.ex.ReadSome(buf.data(), buf.size());
    if (!n.ok()) return Reply::Fail(codes::kBadRequest, "请求数据不完整");
    if (*n == 0) break;
    if (auto e = w.Write(buf.data(), *n); !e.ok())
      return Reply::Fail(codes::kInternal, "服务内部错误");
  }
  if (auto e = w.Finish(); !e.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  std::string md5 = w.Digests().Md5();
  bool stored = store_->Tx([&](SQLite::Database& db) {
    // The upload may have expired or been completed while the body travelled. Without this second
    // look, a part would be stored for an upload that no longer exists.
    if (!FindUpload(db, uploadId)) return false;
    // rename replaces an existing file of the same part, and INSERT OR REPLACE does the same for
    // its row, so a client can send a part again.
    if (::rename(w.Path().c_str(), blobs_.PartPath(uploadId, part).c_str()) != 0) return false;
    w.Release();
    SQLite::Statement q(
        db, "INSERT OR REPLACE INTO parts(upload_id, part, md5, size) VALUES(?, ?, ?, ?)");
    q.bind(1, uploadId);
    q.bind(2, part);
    q.bind(3, md5);
    q.bind(4, static_cast<int64_t>(w.Digests().Size()));
    q.exec();
    return true;
  });
  if (!stored) return Reply::Fail(codes::kNoUpload, "分块上传不存在");
  (void)c.ex.Respond(200, "", "", {{"ETag", "\"" + md5 + "\""}});
  return Reply::Sent();
}

// Joins the listed parts into one blob. The list is first compared with the stored parts; the part
// files are then copied in that order through one BlobWriter, which yields the digests of the
// whole content, and recordObject stores the result. Numbers must rise but may have gaps, so 1, 3,
// 7 is valid; parts that are not listed are left out.
Reply Service::ossComplete(Call& c) {
  std::string bucket = c.Param("Bucket").value_or(""), key = c.Param("ObjectKey").value_or(""),
              uploadId = c.Param("UploadId").value_or("");
  // A missing Parts becomes empty text, which is not JSON; it parses to a discarded value and
  // fails the array test without an exception.
  Json parts = Json::parse(c.Param("Parts").value_or(""), nullptr, false);
  if (!parts.is_array() || parts.empty() || static_cast<int64_t>(parts.size()) > kMaxParts) {
    return Reply::Fail(codes::kBadPart, "分块列表格式错误");
  }
  auto up = store_->Tx([&](SQLite::Database& db) { return FindUpload(db, uploadId); });
  if (!up || up->userId != c.userId || up->bucket != bucket || up->key != key) {
    return Reply::Fail(codes::kNoUpload, "分块上传不存在");
  }
  if (s3_) return ossCompleteExternal(c, parts);
  // Check the list against the stored parts: ascending numbers, matching ETags.
  std::vector<int64_t> numbers;
  std::string rawDigests;
  auto stored = store_->Tx([&](SQLite::Database& db) {
    std::map<int64_t, std::string> m;
    SQLite::Statement q(db, "SELECT part, md5 FROM parts WHERE upload_id = ?");
    q.bind(1, uploadId);
    while (q.executeStep()) m[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
    return m;
  });
  for (const auto& p : parts) {
    if (!p.is_object() || !p.contains("PartNumber") || !p["PartNumber"].is_number_integer() ||
        !p.contains("ETag") || !p["ETag"].is_string()) {
      return Reply::Fail(codes::kBadPart, "分块列表格式错误");
    }
    int64_t n = p["PartNumber"];
    if (!numbers.empty() && n <= numbers.back())
      return Reply::Fail(codes::kBadPart, "分块编号必须递增");
    auto it = stored.find(n);
    // The stored value is the MD5 that ossPutPart answered as the part's ETag, so the client's
    // copy is stripped of its quotes and lowered before the comparison.
    if (it == stored.end() || util::AsciiLower(Unquote(p["ETag"])) != it->second) {
      return Reply::Fail(codes::kBadPart, "分块不存在或ETag不符: " + std::to_string(n));
    }
    numbers.push_back(n);
    // Collects the 16 raw bytes of each digest and not its hexadecimal text. For three parts the
    // final ETag is the MD5 of these 48 bytes followed by "-3".
    rawDigests += *util::HexDecode(it->second);
  }
  auto writer = blobs_.NewWriter();
  if (!writer.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  BlobWriter& w = **writer;
  std::vector<char> buf(kReadChunk);
  for (int64_t n : numbers) {
    int fd = ::open(blobs_.PartPath(uploadId, n).c_str(), O_RDONLY | O_CLOEXEC);
    // The files are read outside a transaction, so a part can be gone by now although its row was
    // found above.
    if (fd < 0) return Reply::Fail(codes::kBadPart, "分块不存在: " + std::to_string(n));
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) {
      if (auto e = w.Write(buf.data(), static_cast<size_t>(r)); !e.ok()) {
        ::close(fd);
        return Reply::Fail(codes::kInternal, "服务内部错误");
      }
    }
    ::close(fd);
    // read gives 0 at the end of the file and a negative number on an error, and both end the
    // loop. Without this test a part cut short would go into the object unnoticed.
    if (r < 0) return Reply::Fail(codes::kInternal, "服务内部错误");
  }
  if (auto e = w.Finish(); !e.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  Reply r = recordObject(c, uploadId, w, Md5Hex(rawDigests) + "-" + std::to_string(numbers.size()));
  // The part files go only once the object is recorded. After a failure they are still there, so
  // the client can repeat the completion.
  if (r.ok()) blobs_.RemoveParts(uploadId);
  return r;
}

// Last step of both ways to complete an upload. The writer must be finished, and the callers have
// already compared the request's bucket and key with the upload's row. The object's row appears
// and the upload and part rows vanish in one transaction, so completing the same upload again
// finds nothing.
Reply Service::recordObject(Call& c, const std::string& uploadId, BlobWriter& w,
                            const std::string& etag) {
  std::string bucket = c.Param("Bucket").value_or(""), key = c.Param("ObjectKey").value_or("");
  const Digester& d = w.Digests();
  bool ok = store_->Tx([&](SQLite::Database& db) {
    // Expiry or a second completion may have removed the upload since the caller looked. Both
    // early returns come before the first write to the database, so they leave no partial change
    // there.
    if (!FindUpload(db, uploadId)) return false;
    if (!blobs_.Commit(w).ok()) return false;
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO objects(bucket, object_key, user_id, blob, md5, "
                        "sha1, size, etag, created) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, bucket);
    q.bind(2, key);
    q.bind(3, c.userId);
    q.bind(4, d.Sha1());
    q.bind(5, d.Md5());
    q.bind(6, d.Sha1());
    q.bind(7, static_cast<int64_t>(d.Size()));
    q.bind(8, etag);
    // A new creation time gives the object a full expiry period of its own, counted from its
    // completion and not from ossCreate.
    q.bind(9, NowUnix());
    q.exec();
    SQLite::Statement du(db, "DELETE FROM uploads WHERE upload_id = ?");
    du.bind(1, uploadId);
    du.exec();
    SQLite::Statement dp(db, "DELETE FROM parts WHERE upload_id = ?");
    dp.bind(1, uploadId);
    dp.exec();
    return true;
  });
  if (!ok) return Reply::Fail(codes::kNoUpload, "分块上传不存在");
  return Reply::Ok({{"ObjectKey", key}, {"Bucket", bucket}, {"ETag", "\"" + etag + "\""}});
}

// Completion against the external object store: the store checks the parts; the answer's ETag
// is the standard multipart form computed from the part ETags (some stores answer another
// form), and the object's content is copied into the blob store to check its digest and serve
// downloads.
Reply Service::ossCompleteExternal(Call& c, const Json& parts) {
  std::string bucket = c.Param("Bucket").value_or(""), key = c.Param("ObjectKey").value_or(""),
              uploadId = c.Param("UploadId").value_or("");
  std::vector<std::pair<int64_t, std::string>> list;
  std::string rawDigests;
  for (const auto& p : parts) {
    if (!p.is_object() || !p.contains("PartNumber") || !p["PartNumber"].is_number_integer() ||
        !p.contains("ETag") || !p["ETag"].is_string()) {
      return Reply::Fail(codes::kBadPart, "分块列表格式错误");
    }
    int64_t n = p["PartNumber"];
    std::string etag = util::AsciiLower(Unquote(p["ETag"]));
    auto raw = util::HexDecode(etag);
    // An MD5 is 16 bytes. No part digests are recorded on this path, so only the form is tested
    // here and the value is left to the store to compare.
    if (!raw.ok() || raw->size() != 16) return Reply::Fail(codes::kBadPart, "分块ETag格式错误");
    if (!list.empty() && n <= list.back().first)
      return Reply::Fail(codes::kBadPart, "分块编号必须递增");
    list.emplace_back(n, etag);
    rawDigests += *raw;
  }
  // Has to come before the fetch: the object does not exist under its key until the store has
  // joined the parts.
  auto stored = s3_->Complete(bucket, key, uploadId, list);
  if (!stored.ok()) {
    log.Warningf("object store refused the completion: %v", stored.error());
    return Reply::Fail(codes::kBadPart, "对象存储拒绝合并分块");
  }
  auto writer = blobs_.NewWriter();
  if (!writer.ok()) return Reply::Fail(codes::kInternal, "服务内部错误");
  // Finish runs only if the fetch succeeded, and it has to run before recordObject reads the
  // digests.
  if (auto e = s3_->Fetch(bucket, key, **writer); !e.ok() || !(**writer).Finish().ok()) {
    log.Errorf("fetching %v from the object store failed: %v", key, e);
    return Reply::Fail(codes::kInternal, "对象存储不可用");
  }
  return recordObject(c, uploadId, **writer,
                      Md5Hex(rawDigests) + "-" + std::to_string(list.size()));
}

// Turns a completed object into a file. The object must have been recorded for the same user, and
// the hash and size the client claims are compared with the values computed from the content at
// completion, so no content is read again here.
Reply Service::ossCreateFile(Call& c) {
  std::string bucket = c.Param("Bucket").value_or(""), key = c.Param("ObjectKey").value_or(""),
              name = c.Param("FileName").value_or(""),
              hash = util::AsciiLower(c.Param("Hash").value_or("")),
              etag = util::AsciiLower(Unquote(c.Param("ETag").value_or("")));
  auto parent = c.IntParam("ParentId");
  auto size = c.IntParam("FileSize");
  bool overwrite = c.IntParam("Overwrite").value_or(0) == 1;
  if (!parent || !size) return Reply::Fail(codes::kBadRequest, "参数错误: ParentId/FileSize");
  return store_->Tx([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT blob, md5, sha1, size, etag FROM objects WHERE bucket = ? AND "
                        "object_key = ? AND user_id = ?");
    q.bind(1, bucket);
    q.bind(2, key);
    q.bind(3, c.userId);
    if (!q.executeStep()) return Reply::Fail(codes::kNoObject, "对象不存在");
    Content content{q.getColumn(0).getString(), q.getColumn(1).getString(),
                    q.getColumn(2).getString(), q.getColumn(3).getInt64()};
    std::string objectEtag = q.getColumn(4).getString();
    // The columns have been copied by now. The reset ends the read, so no cursor is open on
    // objects when its row is deleted below.
    q.reset();
    if (hash != (hashAlgorithm() == "md5" ? content.md5 : content.sha1)) {
      return Reply::Fail(codes::kHashMismatch, "文件内容与Hash不符");
    }
    if (*size != content.size) return Reply::Fail(codes::kSizeMismatch, "文件大小不符");
    // The ETag is optional; when given, it must be the multipart form that recordObject stored,
    // such as a digest followed by "-3", and not the MD5 of the whole content.
    if (!etag.empty() && etag != objectEtag) return Reply::Fail(codes::kHashMismatch, "ETag不符");
    Drive drive(db, hashAlgorithm());
    auto e = drive.PutFile(c.userId, *parent, name, content, overwrite, "oss");
    if (!e.ok()) return Reply::Fail(e.failure.code, e.failure.msg);
    // Runs only after PutFile succeeded, so after a failure the object stays and the client can
    // try again until it expires. With the row gone, expireUploads no longer considers this
    // object, whose blob now belongs to the file.
    SQLite::Statement d(db, "DELETE FROM objects WHERE bucket = ? AND object_key = ?");
    d.bind(1, bucket);
    d.bind(2, key);
    d.exec();
    return Reply::Ok(drive.Metadata(*e.value, false));
  });
}

}  // namespace syncagent::emulator
