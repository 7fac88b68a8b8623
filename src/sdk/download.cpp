// Download of a file version, optionally a byte range, authorised by a signed policy in the query;
// the answer body is handed to the caller as a stream through the download limiter.
#include "sdk/errors.h"
#include "sdk/v3_impl.h"
#include "util/encoding.h"
#include "util/url.h"

namespace syncagent::sdk {

namespace {

// Hands the answer stream over instead of decoding it.
void DownloadUnmarshal(Request& r, DownloadOutput& out) {
  if (!r.Error.ok() || r.meetServiceErr || !r.httpResponse) return;
  std::shared_ptr<Reader> body(std::move(r.httpResponse->Body));
  if (r.session.SpeedLimiter) body = r.session.SpeedLimiter->WrapDownloadReader(body);
  out.Body = std::move(body);
  out.ContentLength = r.httpResponse->ContentLength;
}

}  // namespace

std::string DownloadPolicy(const Session& s, const std::string& date) {
  nlohmann::ordered_json j;
  j["AK"] = s.AccessToken.AccessKey;
  j["Aat"] = -1;
  j["Aid"] = s.ClientIdentity.ClientID;
  j["Cid"] = s.ClientIdentity.ClientUUID;
  j["Ep"] = 3600;
  j["Date"] = date;
  return util::QueryEscape(util::Base64Encode(j.dump()));
}

util::Error v3Impl::Download(const util::Context& ctx, const DownloadInput& in,
                             DownloadOutput& out) {
  auto fail = [&](const util::Error& err) {
    log_.Warningf("fail to download '%v' of version '%v': %v", in.FileId, in.VersionId, err);
    return err;
  };
  std::string range;
  if (in.RangeStart >= 0) {
    if (in.RangeEnd > 0 && in.RangeEnd < in.RangeStart) {
      return fail(
          util::Error(util::Format("wronge http range: %v-%v", in.RangeStart, in.RangeEnd)));
    }
    if (in.RangeEnd >= 0) {
      range = util::Format("bytes=%v-%v", in.RangeStart, in.RangeEnd);
    } else if (in.RangeStart > 0) {
      range = util::Format("bytes=%v-", in.RangeStart);
    }
  }
  Params p;
  p.Fields = {{"FileId", in.FileId},
              {"Version", in.VersionId},
              {"Policy", DownloadPolicy(GetSession(), TimeNow())}};
  Request r = NewNoSignRequest({"GET", "/download/file", Query}, p, &out);
  if (!range.empty()) r.Headers = {{"Range", range}};
  r.SignHandle = DownloadSignHandle;
  r.UnmarshalResponse = [&out](Request& req) { DownloadUnmarshal(req, out); };
  r.ctx = ctx;
  if (auto err = r.Send(); !err.ok()) return fail(err);
  return out.Error();
}

}  // namespace syncagent::sdk
