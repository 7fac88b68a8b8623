// Uploads and downloads one large file through the service client to drive-emulator, and the
// same transfers with the curl command (same signed URL and headers), alternating the order over
// several runs; prints the median throughputs and the peak memory of the client process.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>

#include "sdk/api.h"
#include "sdk/v3_impl.h"
#include "sdk/upload.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/read_file.h"

using namespace syncagent;
using namespace syncagent::sdk;
using Clock = std::chrono::steady_clock;

namespace {

// Records a request instead of sending it.
class CaptureClient : public HttpClient {
 public:
  // Keeps a copy of the latest request and always answers with an error, so a call through this
  // client fails by design and its result is ignored. The body is dropped from the copy, which
  // leaves the URL and headers for curl. The next request overwrites them.
  util::Result<HttpResponse> Do(HttpRequest req) override {
    last = req;
    last.Body = nullptr;
    return util::Error("captured");
  }
  HttpRequest last;
};

// On Linux ru_maxrss is in KiB. For RUSAGE_CHILDREN it is the largest single child that has ended
// and been waited for, not a sum.
long peakRssKiB(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// Runs curl with `args` (after the program name) to its end; its messages go to this process's
// standard error.
bool runCurl(const std::vector<std::string>& args) {
  testsupport::Process curl;
  util::Error err = curl.Start({.program = "curl",
                                .args = args,
                                .stdoutTo = testsupport::Output::kInherit,
                                .stderrTo = testsupport::Output::kInherit});
  if (!err.ok()) {
    std::cerr << err.String() << "\n";
    return false;
  }
  // True only for exit status 0. Callers pass -f, which makes curl exit with a failure on HTTP
  // error statuses.
  return curl.Wait(testsupport::Process::kNoLimit) == 0;
}

// Hashes in pieces of 1 MiB, so a large file does not raise this process's peak memory before the
// baseline is taken. The 20 bytes of SHA-1 come back as 40 hex digits.
std::string hashFile(const std::string& path) {
  auto f = FileReader::Open(path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = (*f)->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Writes `pre`, then `size` pattern bytes, then `post`. A pattern byte depends only on its offset
// within the pattern, so the plain data file and the middle of curl's multipart body hold the same
// content, and one hash fits both. The division keeps the pattern from simply repeating every 256
// bytes: offsets 3 and 259 both give 137, but 4099 gives 138.
void writePattern(const std::string& path, int64_t size, const std::string& pre = "",
                  const std::string& post = "") {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pre;
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    for (size_t i = 0; i < n; ++i)
      buf[i] = static_cast<char>(((off + i) * 131 + (off + i) / 4099) & 0xff);
    out.write(buf.data(), static_cast<std::streamsize>(n));
    off += static_cast<int64_t>(n);
  }
  out << post;
}

// Sorts its own copy, so the caller's vector stays in run order. An even count takes the upper
// middle: of four values, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts decimal megabytes: 1 GiB in 2 s is 1073741824 / 1e6 / 2, about 537 MB/s.
double mbps(int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size = argc > 1 ? std::stoll(argv[1]) : (int64_t{1} << 30);
  int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  testsupport::TempDir scratch("sdk-bench");
  std::string dir = scratch.String();
  std::string dataPath = dir + "/data.bin", bodyPath = dir + "/body.bin", outPath = dir + "/out";
  writePattern(dataPath, size);
  std::string hash = hashFile(dataPath);

  // Held by pointer so that the constructor can throw inside the `try` while the emulator lives on
  // to the end of `main`.
  std::unique_ptr<testsupport::Emulator> emu;
  try {
    emu = std::make_unique<testsupport::Emulator>(
        testsupport::EmulatorOptions{.storage = "local",
                                     .users = {"bench:pw-bench"},
                                     .args = {"-quota", std::to_string(int64_t{1} << 40)},
                                     .testIdentity = false});
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  auto api = Builder().WithEndPointer(emu->Base()).WithCredential({"bench", "pw-bench"}).Build();
  if (!api.ok()) {
    std::cerr << "login: " << api.error().String() << "\n";
    return 1;
  }
  // The second client takes over the token and identity of the logged-in session, so it prepares
  // requests for the same account; its capturing HTTP client keeps them from being sent.
  Session s = SessionOf(**api);
  auto capture = std::make_shared<CaptureClient>();
  auto signer = *Builder()
                     .WithEndPointer(emu->Base())
                     .WithAccessToken(s.AccessToken)
                     .WithClientIdentity(s.ClientIdentity)
                     .WithHttpClient(capture)
                     .Build();
  int64_t root = (*api)->FileInfo(0, std::nullopt)->Metadata.Id;
  // Taken after log-in and hashing but before the first transfer. The peak never falls, so the
  // rise printed at the end belongs to the transfers.
  long baseRss = peakRssKiB(RUSAGE_SELF);

  std::vector<double> upClient, upCurl, downClient, downCurl;
  int64_t fileId = 0;
  for (int run = 0; run < runs; ++run) {
    // Opens a new reader each run, before the clock starts. It also sets `fileId`, which both
    // downloads use, so it has to run before either of them.
    auto clientUpload = [&] {
      auto reader = FileReader::Open(dataPath);
      std::shared_ptr<SeekableReader> body(std::move(*reader));
      auto t = Clock::now();
      auto meta =
          (*api)->Upload(util::Context::Background(), {body, hash, "big.bin", root, size, true});
      if (!meta.ok()) {
        std::cerr << "client upload: " << meta.error().String() << "\n";
        std::exit(1);
      }
      upClient.push_back(mbps(size, Clock::now() - t));
      fileId = meta->Metadata.Id;
    };
    // Has the signer prepare an upload with the real hash and size but an empty body, then replays
    // the captured URL and headers with curl. The multipart body is written to disk before the
    // clock starts; the measured time does include starting the curl process.
    auto curlUpload = [&] {
      (void)signer->Upload(util::Context::Background(), {std::make_shared<StringReader>(""), hash,
                                                         "big-curl.bin", root, size, true});
      std::string ct;
      // The empty "Expect:" removes that header, so curl does not wait for a 100-continue answer
      // before sending the body.
      std::vector<std::string> args = {"-s", "-S",   "-f", "-o",     outPath,
                                       "-X", "POST", "-H", "Expect:"};
      for (const auto& [k, v] : capture->last.Headers) {
        // curl works out the length itself from the file given with -T.
        if (k == "Content-Length") continue;
        if (k == "Content-Type") ct = v;
        args.push_back("-H");
        args.push_back(k + ": " + v);
      }
      // The 9 skips "boundary=", so a type ending in "boundary=abc" gives the delimiter "--abc".
      // The body must use the boundary announced in the captured header.
      std::string d = "--" + ct.substr(ct.find("boundary=") + 9);
      FileMultipart shape(util::Context::Background(), std::make_shared<StringReader>(""), d, 0);
      std::string whole = *ReadAll(shape);
      // With no file content the multipart text is framing alone. It is cut just after the first
      // blank line: the part's headers go before the data, the rest closes the body after it.
      std::string pre = whole.substr(0, whole.find("\r\n\r\n") + 4);
      writePattern(bodyPath, size, pre, whole.substr(pre.size()));
      args.insert(args.end(), {"-T", bodyPath, capture->last.Url});
      auto t = Clock::now();
      bool ok = runCurl(args);
      auto d2 = Clock::now() - t;
      std::string answer = util::ReadFile(outPath).value_or("");
      // The service's own result code is in the answer body, so a clean curl exit is not enough;
      // an answer that cannot be read becomes empty and counts as a failure.
      if (!ok || answer.find("200000") == std::string::npos) {
        std::cerr << "curl upload failed: " << answer << "\n";
        std::exit(1);
      }
      upCurl.push_back(mbps(size, d2));
    };
    auto clientDownload = [&] {
      DownloadOutput out;
      auto t = Clock::now();
      if (auto err = (*api)->Download(util::Context::Background(), {fileId, 0, -1, -1}, out);
          !err.ok()) {
        std::cerr << "client download: " << err.String() << "\n";
        std::exit(1);
      }
      std::vector<char> buf(256 * 1024);
      int64_t total = 0;
      // The content arrives through `Body`, so the clock runs until it is drained. An error ends
      // the loop like the end of data does, and the byte count below tells them apart.
      for (;;) {
        auto n = out.Body->Read(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        total += static_cast<int64_t>(*n);
      }
      if (total != size) {
        std::cerr << "client download got " << total << " bytes\n";
        std::exit(1);
      }
      downClient.push_back(mbps(size, Clock::now() - t));
    };
    auto curlDownload = [&] {
      DownloadOutput out;
      (void)signer->Download(util::Context::Background(), {fileId, 0, -1, -1}, out);
      auto t = Clock::now();
      // The data goes to /dev/null, as the client's side drops its buffer, so neither download is
      // slowed by writing to disk.
      if (!runCurl({"-s", "-S", "-f", "-o", "/dev/null", capture->last.Url})) {
        std::cerr << "curl download failed\n";
        std::exit(1);
      }
      downCurl.push_back(mbps(size, Clock::now() - t));
    };
    // The side that goes first changes every run, so neither one keeps the benefit of a warmed-up
    // emulator or page cache. Uploads precede downloads in both orders.
    if (run % 2 == 0) {
      clientUpload();
      curlUpload();
      clientDownload();
      curlDownload();
    } else {
      curlUpload();
      clientUpload();
      curlDownload();
      clientDownload();
    }
    std::printf("run %d: upload client %.0f curl %.0f MB/s; download client %.0f curl %.0f MB/s\n",
                run + 1, upClient.back(), upCurl.back(), downClient.back(), downCurl.back());
  }
  std::printf("size %lld bytes, %d runs (medians)\n", static_cast<long long>(size), runs);
  std::printf("upload:   client %.0f MB/s, curl %.0f MB/s\n", median(upClient), median(upCurl));
  std::printf("download: client %.0f MB/s, curl %.0f MB/s\n", median(downClient), median(downCurl));
  std::printf("peak RSS: client process %ld KiB (%ld KiB before the transfers), curl %ld KiB\n",
              peakRssKiB(RUSAGE_SELF), baseRss, peakRssKiB(RUSAGE_CHILDREN));
  return 0;
}
