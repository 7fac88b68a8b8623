/*
 * Turns a stream of bytes into a stored file in a fixed sequence: get a writer, write the pieces,
 * finish it, then commit it. A writer that is destroyed before its commit deletes its file, so an
 * abandoned upload leaves nothing behind. References to a blob are not counted here, so a caller
 * has to know that content is unused before removing it.
 */
#include "blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/encoding.h"

namespace syncagent::emulator {

using util::Error;
using util::Result;
namespace fs = std::filesystem;

BlobWriter::~BlobWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error BlobWriter::Write(const char* data, size_t n) {
  // The digests take in the data before it is written, so after a failed Write they no longer
  // match the file and the writer has to be dropped.
  digests_.Update(data, n);
  // write may accept fewer bytes than asked for; the loop goes on with the rest.
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("writing content", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error BlobWriter::Finish() {
  digests_.Finish();
  // Flushing before Commit renames the file keeps the final name from pointing at data that is not
  // on disk yet.
  if (::fdatasync(fd_) != 0) return util::ErrnoError("syncing content", errno);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may already belong to another file.
  fd_ = -1;
  return {};
}

BlobStore::BlobStore(std::string stateDir) : dir_(std::move(stateDir)) {}

Error BlobStore::Init() {
  std::error_code ec;
  fs::create_directories(dir_ + "/blobs", ec);
  if (!ec) fs::create_directories(dir_ + "/tmp", ec);
  if (!ec) fs::create_directories(dir_ + "/multipart", ec);
  if (ec) return Error("creating the blob folders: " + ec.message());
  // Temporary files of a previous run are dead.
  for (const auto& e : fs::directory_iterator(dir_ + "/tmp", ec)) fs::remove(e.path(), ec);
  return {};
}

namespace {
Result<std::unique_ptr<BlobWriter>> TempIn(const std::string& dir) {
  std::string path = dir + "/" + util::HexEncode(RandomBytes(12)) + ".tmp";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::ErrnoError("creating " + path, errno);
  return std::make_unique<BlobWriter>(path, fd);
}
}  // namespace

Result<std::unique_ptr<BlobWriter>> BlobStore::NewWriter() { return TempIn(dir_ + "/tmp"); }

std::string BlobStore::PathOf(const std::string& sha1) const {
  // A digest a9993e… is stored as blobs/a9/a9993e….
  return dir_ + "/blobs/" + sha1.substr(0, 2) + "/" + sha1;
}

Error BlobStore::Commit(BlobWriter& w) {
  const std::string& sha1 = w.Digests().Sha1();
  std::string target = PathOf(sha1);
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Error("creating the blob folder: " + ec.message());
  // An existing target is replaced in one step, and the same digest stands for the same content.
  if (::rename(w.Path().c_str(), target.c_str()) != 0) {
    return util::ErrnoError("storing content", errno);
  }
  w.Release();
  return {};
}

int BlobStore::Open(const std::string& sha1) const {
  if (sha1.size() < 2) return -1;
  return ::open(PathOf(sha1).c_str(), O_RDONLY | O_CLOEXEC);
}

void BlobStore::Remove(const std::string& sha1) const {
  if (sha1.size() >= 2) ::unlink(PathOf(sha1).c_str());
}

Error BlobStore::FlipByte(const std::string& sha1, int64_t offset) const {
  if (sha1.size() < 2 || offset < 0) return Error("no such blob or offset");
  int fd = ::open(PathOf(sha1).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::ErrnoError("opening the blob", errno);
  unsigned char b = 0;
  Error err;
  if (::pread(fd, &b, 1, offset) != 1) {
    err = Error("the blob is shorter than the offset");
  } else {
    // Inverting twice restores the byte: 0x41 becomes 0xBE, then 0x41 again.
    b = static_cast<unsigned char>(~b);
    if (::pwrite(fd, &b, 1, offset) != 1) err = util::ErrnoError("writing the blob", errno);
  }
  ::close(fd);
  return err;
}

std::string BlobStore::PartDir(const std::string& uploadId) const {
  return dir_ + "/multipart/" + uploadId;
}

std::string BlobStore::PartPath(const std::string& uploadId, int64_t part) const {
  return PartDir(uploadId) + "/" + std::to_string(part);
}

Result<std::unique_ptr<BlobWriter>> BlobStore::NewPartWriter(const std::string& uploadId) {
  std::error_code ec;
  fs::create_directories(PartDir(uploadId), ec);
  if (ec) return Error("creating the part folder: " + ec.message());
  // Unfinished parts lie in the upload's own folder, so RemoveParts deletes them too.
  return TempIn(PartDir(uploadId));
}

void BlobStore::RemoveParts(const std::string& uploadId) const {
  std::error_code ec;
  fs::remove_all(PartDir(uploadId), ec);
}

}  // namespace syncagent::emulator
