/*
 * Reads files through a raw descriptor and drains a reader into a string. A negative fd_ marks a
 * closed reader, on which Read and Seek fail and Close does nothing.
 */
#include "sdk/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace syncagent::sdk {

util::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::ErrnoError("open " + path, errno);
  return std::unique_ptr<FileReader>(new FileReader(fd));
}

FileReader::~FileReader() { Close(); }

util::Result<size_t> FileReader::Read(char* buf, size_t n) {
  if (fd_ < 0) return util::Error("read of a closed file");
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    // A signal that interrupts the call before any byte arrived is no failure, so the read is
    // repeated.
    if (errno != EINTR) return util::ErrnoError("read", errno);
  }
}

util::Error FileReader::Seek(int64_t offset) {
  if (fd_ < 0) return util::Error("seek of a closed file");
  if (::lseek(fd_, offset, SEEK_SET) < 0) return util::ErrnoError("seek", errno);
  return {};
}

util::Error FileReader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps the destructor's Close from closing a descriptor number the system has since reused.
    fd_ = -1;
  }
  return {};
}

util::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace syncagent::sdk
