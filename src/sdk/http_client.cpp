#include "sdk/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/format.h"
#include "util/text_case.h"

namespace syncagent::sdk {

namespace {

using Clock = std::chrono::steady_clock;

// Most answer bytes held in memory while the reader has not taken them.
constexpr size_t kBodyBufferCap = 256 * 1024;
// libcurl's receive and send buffers of a transfer.
constexpr long kTransferBufferSize = 128 * 1024;
// Longest wait for socket activity before cancellation and time limits are looked at again.
constexpr int kPollIntervalMs = 50;

// Blanks go from both ends, but line ends only from the back, where header lines carry them. The
// result points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl's global setup must come before any handle is made; call_once makes clients built at the
// same time wait for it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle with one easy handle: the multi handle keeps the connections, so a slot
// taken again from the pool reuses them.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Clock::time_point idleSince;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  // Either handle may be null because creation can fail; `start` turns that into an error.
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class HttpClientImpl : public HttpClient, public std::enable_shared_from_this<HttpClientImpl> {
 public:
  explicit HttpClientImpl(HttpClientSettings o) : settings_(std::move(o)) { initCurlOnce(); }
  util::Result<HttpResponse> Do(HttpRequest req) override;

  const HttpClientSettings& settings() const { return settings_; }

  std::unique_ptr<Slot> take() {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = Clock::now();
    std::erase_if(idle_, [&](const std::unique_ptr<Slot>& s) {
      return now - s->idleSince > settings_.IdleConnTimeout;
    });
    if (idle_.empty()) return std::make_unique<Slot>();
    auto s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    curl_easy_reset(s->easy);
    s->idleSince = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<int>(idle_.size()) < settings_.MaxIdleConns) idle_.push_back(std::move(s));
  }

 private:
  HttpClientSettings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by mu_
};

// One request in flight, driven from the thread that waits for its header or reads its body.
class Transfer {
 public:
  // `owner_` is declared before `slot_`, so it is already set when the pool is asked.
  Transfer(std::shared_ptr<HttpClientImpl> owner, HttpRequest req)
      : owner_(std::move(owner)), slot_(owner_->take()), req_(std::move(req)) {}

  ~Transfer() { release(); }

  util::Error start();
  util::Error waitHeaders();
  util::Result<size_t> read(char* buf, size_t n);

  int status() const { return status_; }
  std::string statusText() const { return statusText_; }
  HeaderList takeHeaders() { return std::move(headers_); }
  // Zero means a kept connection was reused. This reads the curl handle, so it must be called
  // before `release` gives the slot away; `Do` asks before anyone can read the body.
  int newConnections() const {
    long n = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &n);
    return static_cast<int>(n);
  }
  // Stays -1 when the answer does not state its length.
  int64_t contentLength() const {
    curl_off_t len = -1;
    curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    return len;
  }

 private:
  static size_t readCb(char* buf, size_t size, size_t n, void* ud);
  static size_t writeCb(char* p, size_t size, size_t n, void* ud);
  static size_t headerCb(char* p, size_t size, size_t n, void* ud);
  static int progressCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int seekCb(void* ud, curl_off_t offset, int origin);

  void configure();
  void step();
  util::Error failure();
  void release();

  std::shared_ptr<HttpClientImpl> owner_;
  std::unique_ptr<Slot> slot_;
  HttpRequest req_;
  curl_slist* curlHeaders_ = nullptr;
  bool added_ = false;
  // libcurl keeps the address of this buffer and of the Transfer itself, so the object must stay
  // in place while in flight; `Do` holds it by unique_ptr.
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Set only by `readCb`: the error of the request body or of its context.
  util::Error readErr_;
  int64_t bodyRead_ = 0;
  bool bodyDone_ = false;
  // `sentAt_` has a meaning only once this is true.
  bool sentKnown_ = false;
  Clock::time_point sentAt_;
  bool canceled_ = false;
  bool headerTimedOut_ = false;

  bool headersDone_ = false;
  int status_ = 0;
  std::string statusText_;
  HeaderList headers_;

  // Bytes from `bufPos_` on are unread; those before it were already handed to the reader.
  std::string buf_;
  size_t bufPos_ = 0;
  // Set when `writeCb` refused a chunk; libcurl holds that chunk and delivers it again after
  // unpausing.
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// To libcurl a return of 0 means the end of the upload, so a failure has to go out as an abort,
// with its reason kept in `readErr_`.
size_t Transfer::readCb(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req_.Ctx.Done()) {
    t->readErr_ = t->req_.Ctx.Err();
    return CURL_READFUNC_ABORT;
  }
  auto r = t->req_.Body->Read(buf, size * n);
  if (!r.ok()) {
    t->readErr_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) t->bodyDone_ = true;
  t->bodyRead_ += static_cast<int64_t>(*r);
  return *r;
}

// libcurl resends a request whose kept-alive connection turned out closed; that needs the body
// from its start, which a stream can give only while nothing of it has been read.
int Transfer::seekCb(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (offset == 0 && origin == SEEK_SET && t->bodyRead_ == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// The cap is tested before the chunk is added, so unread data can pass it by one chunk: with
// 262143 bytes waiting the next chunk is still taken, with 262144 the transfer pauses.
size_t Transfer::writeCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->buf_.size() - t->bufPos_ >= kBodyBufferCap) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->bufPos_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufPos_ = 0;
  } else if (t->bufPos_ >= kBodyBufferCap) {
    // Read bytes are cut off only once they reach the cap, so the remaining data is not shifted
    // for every chunk.
    t->buf_.erase(0, t->bufPos_);
    t->bufPos_ = 0;
  }
  t->buf_.append(p, size * n);
  return size * n;
}

// Called once per header line. A new status line discards the headers gathered so far, so an
// interim answer leaves nothing behind; an empty line ends the wait only for codes from 200 up.
size_t Transfer::headerCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line = trim(std::string_view(p, size * n));
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found" gives "404 Not Found".
    size_t sp = line.find(' ');
    t->statusText_ = sp == std::string_view::npos ? "" : std::string(trim(line.substr(sp + 1)));
    t->headers_.clear();
  } else if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->slot_->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->headersDone_ = true;
      t->status_ = static_cast<int>(code);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "a: b:c" becomes "a" and "b:c".
    t->headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

int Transfer::progressCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req_.Ctx.Done()) {
    t->canceled_ = true;
    return 1;
  }
  if (t->headersDone_) return 0;
  auto now = Clock::now();
  if (!t->sentKnown_) {
    curl_off_t pre = 0;
    curl_easy_getinfo(t->slot_->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (t->req_.Body ? t->bodyDone_ : pre > 0) {
      t->sentKnown_ = true;
      t->sentAt_ = now;
    }
  } else if (now - t->sentAt_ > t->owner_->settings().ResponseHeaderTimeout) {
    t->headerTimedOut_ = true;
    return 1;
  }
  return 0;
}

void Transfer::configure() {
  CURL* e = slot_->easy;
  const auto& o = owner_->settings();
  curl_easy_setopt(e, CURLOPT_URL, req_.Url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kTransferBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  long keepAlive = static_cast<long>(std::max<int64_t>(1, o.KeepAlive.count() / 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAlive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAlive);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((o.ConnectTimeout + o.TLSHandshakeTimeout).count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<int64_t>(1, o.IdleConnTimeout.count() / 1000)));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(o.ExpectContinueTimeout.count()));
  if (!o.CaFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.CaFile.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::headerCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::writeCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

  if (req_.Body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::readCb);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::seekCb);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (req_.ContentLength >= 0) {
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_.ContentLength));
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.Method.c_str());
  } else if (req_.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req_.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.Method.c_str());
  }

  // Headers as given; the length travels through libcurl's own setting, and no
  // "Expect: 100-continue" round trip is asked for.
  bool haveContentType = false;
  for (const auto& [k, v] : req_.Headers) {
    if (util::AsciiEqualFold(k, "Content-Length")) continue;
    if (util::AsciiEqualFold(k, "Content-Type")) haveContentType = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curlHeaders_ = curl_slist_append(curlHeaders_, line.c_str());
  }
  curlHeaders_ = curl_slist_append(curlHeaders_, "Expect:");
  if (!haveContentType) curlHeaders_ = curl_slist_append(curlHeaders_, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, curlHeaders_);
}

util::Error Transfer::start() {
  if (slot_->multi == nullptr || slot_->easy == nullptr) {
    return util::Error("libcurl could not create a transfer");
  }
  configure();
  if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
    return util::Error("libcurl could not start a transfer");
  }
  added_ = true;
  return {};
}

// Lets libcurl do what it can without blocking, running the callbacks on this thread, then waits
// briefly for socket activity. There is no wait once the transfer is done or paused, because then
// the caller has to act first.
void Transfer::step() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(slot_->multi, &running);
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(slot_->multi, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  // A failure of the multi handle itself brings no completion message. Ending the transfer by hand
  // stops the loops in `waitHeaders` and `read`.
  if (mc != CURLM_OK && !done_) {
    done_ = true;
    result_ = CURLE_RECV_ERROR;
    std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
  }
  if (!done_ && !paused_) curl_multi_poll(slot_->multi, nullptr, 0, kPollIntervalMs, nullptr);
}

// Picks the most specific reason first: the request body's error, cancellation, the header time
// limit, then libcurl's text. After an abort from a callback libcurl knows only that it was told
// to stop.
util::Error Transfer::failure() {
  bool timeout = result_ == CURLE_OPERATION_TIMEDOUT || headerTimedOut_;
  util::Error cause = readErr_;
  std::string detail;
  if (!readErr_.ok()) {
    detail = readErr_.String();
  } else if (canceled_) {
    cause = req_.Ctx.Err();
    detail = cause.String();
  } else if (headerTimedOut_) {
    detail = "timeout awaiting response headers";
  } else {
    detail = errbuf_[0] != '\0' ? std::string(trim(errbuf_)) : curl_easy_strerror(result_);
  }
  long osErr = 0;
  curl_easy_getinfo(slot_->easy, CURLINFO_OS_ERRNO, &osErr);
  // The socket error becomes the cause only if no better one was found.
  if (cause.ok() && osErr != 0) cause = util::ErrnoError(detail, static_cast<int>(osErr));
  // The query is left out: download and object-store URLs carry signatures that authorise the
  // transfer for a while and must not reach logs.
  std::string url = req_.Url.substr(0, req_.Url.find('?'));
  if (url.size() < req_.Url.size()) url += "?…";
  std::string msg = util::Format("%v \"%v\": %v", req_.Method, url, detail);
  return util::Error(
      std::make_shared<TransportError>(std::move(msg), timeout, static_cast<int>(osErr), cause));
}

util::Error Transfer::waitHeaders() {
  while (!headersDone_ && !done_) step();
  // A short answer may be finished by now, so a transfer that already failed is reported here even
  // though its header came. Later failures surface in `read`.
  if (headersDone_ && (!done_ || result_ == CURLE_OK)) return {};
  if (done_ && result_ == CURLE_OK) return util::Error("the answer ended without a header");
  return failure();
}

// Buffered bytes are handed out before a failure is reported, so the reader gets what arrived
// ahead of the break. A result of 0 marks the end of the body and can be repeated.
util::Result<size_t> Transfer::read(char* buf, size_t n) {
  while (bufPos_ == buf_.size() && !done_) {
    if (paused_) {
      // Cleared before unpausing, because libcurl may call `writeCb` from within curl_easy_pause
      // and that can pause again. Data may also arrive there, hence the second look at the buffer.
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      if (bufPos_ != buf_.size()) break;
    }
    step();
  }
  size_t k = std::min(n, buf_.size() - bufPos_);
  if (k > 0) {
    std::memcpy(buf, buf_.data() + bufPos_, k);
    bufPos_ += k;
    return k;
  }
  if (result_ != CURLE_OK) return failure();
  // Returns the connection to the pool at the end of the body, without waiting for the reader to
  // be closed.
  release();
  return size_t{0};
}

// Can be called repeatedly. The easy handle leaves the multi handle before the header list is
// freed and before the slot is pooled. A transfer cut short has unread data on its connection, so
// its slot is destroyed.
void Transfer::release() {
  if (!slot_) return;
  if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
  added_ = false;
  if (curlHeaders_ != nullptr) curl_slist_free_all(curlHeaders_);
  curlHeaders_ = nullptr;
  if (done_ && result_ == CURLE_OK) {
    owner_->give(std::move(slot_));
  } else {
    slot_.reset();
  }
}

// The answer body: reads drive the transfer.
class BodyReader : public Reader {
 public:
  explicit BodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return util::Error("read of a closed answer body");
    return t_->read(buf, n);
  }
  // Closing before the end of the body drops the connection; later reads return an error.
  util::Error Close() override {
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

// Any complete header counts as success, also one with status 404 or 500; judging the status is
// left to the caller. On an early return the Transfer's destructor releases the slot.
util::Result<HttpResponse> HttpClientImpl::Do(HttpRequest req) {
  auto t = std::make_unique<Transfer>(shared_from_this(), std::move(req));
  if (auto err = t->start(); !err.ok()) return err;
  if (auto err = t->waitHeaders(); !err.ok()) return err;
  HttpResponse resp;
  resp.StatusCode = t->status();
  resp.Status = t->statusText();
  if (resp.Status.empty()) resp.Status = std::to_string(resp.StatusCode);
  resp.Header = t->takeHeaders();
  resp.ContentLength = t->contentLength();
  resp.NewConnections = t->newConnections();
  // This comes last because it moves `t` away, and the fields above are read from it.
  resp.Body = std::make_unique<BodyReader>(std::move(t));
  return resp;
}

}  // namespace

// The first match wins, ignoring ASCII case. A missing header and an empty one both give "".
std::string HttpResponse::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (util::AsciiEqualFold(k, name)) return v;
  }
  return "";
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientSettings settings) {
  return std::make_shared<HttpClientImpl>(std::move(settings));
}

}  // namespace syncagent::sdk
