// Peak memory of drive-emulator while it moves a large file: a direct upload and a full download
// (local storage), then a multipart upload in 100 MiB parts and a download (object storage).
// Prints the emulator's peak resident set (VmHWM) after each road. Not a test: run it by hand,
// e.g. bench/emulator/memory.sh.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/drive_client.h"
#include "support/emulator.h"

using namespace syncagent::testsupport;

namespace {

// VmHWM is the kernel's high-water mark for a process and does not fall, so the figure printed
// after a download also covers the upload before it. It has to be read while the emulator still
// runs, because the /proc entry goes away with the process.
std::string PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Cuts the six characters of "VmHWM:" and keeps the padding and the unit: "VmHWM:  5120 kB"
    // gives "  5120 kB".
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  // Reached when the status file cannot be opened or has no such line; the caller prints the mark
  // in place of a figure.
  return "?";
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A file of `size` bytes of varied content, written in 1 MiB pieces.
void MakeFile(const std::string& path, int64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  std::string chunk(1 << 20, '\0');
  // `done` grows by a whole MiB even after a shorter last write, which just ends the loop: 1.5 MiB
  // takes one write of 1048576 bytes and one of 524288. A size of 0 leaves an empty file.
  for (int64_t done = 0, i = 0; done < size; done += static_cast<int64_t>(chunk.size()), ++i) {
    // One byte in 64 is set from the piece and its position, so neighbouring pieces differ: byte
    // 128 of piece 1 becomes 1 * 31 + 2 = 33.
    for (size_t k = 0; k < chunk.size(); k += 64) chunk[k] = static_cast<char>(i * 31 + k / 64);
    fwrite(chunk.data(), 1, static_cast<size_t>(std::min<int64_t>(chunk.size(), size - done)), f);
  }
  fclose(f);
}

// Starts an emulator of its own, so the peak reached here does not carry over into the figures of
// `Multipart`. Returns 0 only if the downloaded copy has the SHA-1 of the source.
int Direct(const std::string& file, const FileDigest& d) {
  Emulator emu;
  DriveClient c(emu.Base());
  if (c.Login("demo", "demo123").Code() != 200000) return 1;
  auto t = std::chrono::steady_clock::now();
  Response up = c.UploadFile(0, "big.bin", file, d.size, d.sha1);
  if (up.Code() != 200000) {
    fprintf(stderr, "upload failed: %s %s\n", up.body.c_str(), up.error.c_str());
    return 1;
  }
  printf("direct upload of %lld bytes: %.1f s, emulator peak RSS %s\n",
         static_cast<long long>(d.size), Seconds(t), PeakRss(emu.Pid()).c_str());
  std::string out = file + ".down";
  t = std::chrono::steady_clock::now();
  Response down = c.Download(up.Content()["Metadata"]["Id"], 0, "", out);
  FileDigest back = DigestFile(out);
  unlink(out.c_str());
  printf("download: %.1f s, same content: %s, emulator peak RSS %s\n", Seconds(t),
         back.sha1 == d.sha1 ? "yes" : "NO", PeakRss(emu.Pid()).c_str());
  return back.sha1 == d.sha1 ? 0 : 1;
}

// Asks for an upload id, sends each block to the address given for it, completes the upload with
// the list of parts, then creates the file entry from the finished object. Each step needs values
// from the answers before it.
int Multipart(const std::string& file, const FileDigest& d) {
  Emulator emu({.storage = "oss"});
  DriveClient c(emu.Base());
  if (c.Login("demo", "demo123").Code() != 200000) return 1;
  auto t = std::chrono::steady_clock::now();
  Json up = c.PostForm("/oss/create-multipart-upload", {{"Hash", d.md5}}).Content();
  const int64_t block = 100LL << 20;
  Json parts = Json::array();
  int fd = open(file.c_str(), O_RDONLY);
  std::string partFile = file + ".part";
  // Part numbers start at 1 and the last part takes what is left: 1 GiB makes ten parts of
  // 104857600 bytes and an eleventh of 25165824.
  for (int64_t n = 1, off = 0; off < d.size; ++n, off += block) {
    int64_t len = std::min(block, d.size - off);
    {  // copy the block to its own file so the client streams it
      // The same part file serves every block. Without O_TRUNC a shorter last part would keep the
      // tail of the block before it.
      int out = open(partFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::string buf(1 << 20, '\0');
      for (int64_t k = 0; k < len;) {
        // Reads at an explicit offset and never past the end of the block; `k` moves by what was
        // really read, so a short read is continued on the next pass.
        ssize_t r = pread(fd, buf.data(),
                          static_cast<size_t>(std::min<int64_t>(buf.size(), len - k)), off + k);
        if (r <= 0) break;
        (void)!write(out, buf.data(), static_cast<size_t>(r));
        k += r;
      }
      close(out);
    }
    Json p = c.PostForm("/oss/upload-part-param", {{"Bucket", up["Bucket"]},
                                                   {"ObjectKey", up["ObjectKey"]},
                                                   {"UploadId", up["UploadId"]},
                                                   {"UploadNum", std::to_string(n)}})
                 .Content();
    std::string uri = p["Uri"];
    DriveRequest r;
    r.method = "PUT";
    r.path = uri.substr(0, uri.find('?'));
    r.query = uri.substr(uri.find('?') + 1);
    // The request goes to the path and query just handed out for this part, without the client
    // adding a signature.
    r.sign = false;
    r.bodyFile = partFile;
    Response put = c.Send(r);
    // Completion needs the ETag of each part beside its number, so both are kept in upload order.
    parts.push_back({{"ETag", put.headers["etag"]}, {"PartNumber", n}});
  }
  close(fd);
  unlink(partFile.c_str());
  Response done = c.PostForm("/oss/complete-multipart-upload", {{"Bucket", up["Bucket"]},
                                                                {"ObjectKey", up["ObjectKey"]},
                                                                {"UploadId", up["UploadId"]},
                                                                {"Parts", parts.dump()}});
  Json file0 = {{"Bucket", up["Bucket"]},
                {"ObjectKey", up["ObjectKey"]},
                {"FileName", "big.bin"},
                {"ParentId", 0},
                {"Hash", d.md5},
                {"FileSize", d.size},
                {"ETag", done.Content()["ETag"]},
                {"Overwrite", 1}};
  Response created = c.PostJson("/oss/create-file", file0);
  if (created.Code() != 200000) {
    fprintf(stderr, "multipart failed: %s\n", created.body.c_str());
    return 1;
  }
  printf("multipart upload (%zu parts): %.1f s, emulator peak RSS %s\n", parts.size(), Seconds(t),
         PeakRss(emu.Pid()).c_str());
  std::string out = file + ".down";
  // An open range from byte 0 covers the whole file, so the copy can be compared with the full
  // MD5.
  Response down = c.Download(created.Content()["Metadata"]["Id"], 0, "bytes=0-", out);
  FileDigest back = DigestFile(out);
  unlink(out.c_str());
  printf("ranged download: same content: %s, emulator peak RSS %s\n",
         back.md5 == d.md5 ? "yes" : "NO", PeakRss(emu.Pid()).c_str());
  return back.md5 == d.md5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size = argc > 1 ? std::stoll(argv[1]) : (1LL << 30);
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  // The process id keeps runs that share a directory from writing over each other's file.
  std::string file = dir + "/emulator-bench-" + std::to_string(getpid()) + ".bin";
  MakeFile(file, size);
  FileDigest d = DigestFile(file);
  int rc = Direct(file, d);
  // The second road runs only if the first succeeded; the source file is removed either way.
  if (rc == 0) rc = Multipart(file, d);
  unlink(file.c_str());
  return rc;
}
