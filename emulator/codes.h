// Result codes of the service envelope ("Code"), and the HTTP status that goes with each.
#pragma once

namespace syncagent::emulator::codes {

inline constexpr int kOk = 200000;
inline constexpr int kBadRequest = 400000;      // missing or malformed parameter
inline constexpr int kBadName = 400001;         // a file name that cannot exist
inline constexpr int kBadJson = 400002;         // body is not the JSON it should be
inline constexpr int kNotFolder = 400003;       // the target is a file where a folder is needed
inline constexpr int kMoveIntoSelf = 400004;    // a folder moved below itself
inline constexpr int kCrossSpace = 400005;      // a move between two spaces
inline constexpr int kHashMismatch = 400010;    // content digest differs from the announced one
inline constexpr int kSizeMismatch = 400011;    // content size differs from the announced one
inline constexpr int kBadMultipart = 400012;    // malformed multipart body
inline constexpr int kBadPart = 400013;         // a part list that does not fit the upload
inline constexpr int kBadHash = 400014;         // digest text of the wrong algorithm or form
inline constexpr int kLoginFailed = 401001;     // wrong user name or password
inline constexpr int kBadLogin = 401002;        // login payload that does not decrypt or parse
inline constexpr int kBadClient = 401003;       // unknown client id or a failed client proof
inline constexpr int kBadSignature = 403100;
inline constexpr int kInvalidToken = 403102;
inline constexpr int kDateSkew = 403104;
inline constexpr int kPolicyExpired = 403106;
inline constexpr int kNoPermission = 403401;
inline constexpr int kExists = 403430;
inline constexpr int kNotInStorage = 403510;  // flash: no content with that digest
inline constexpr int kQuota = 403905;
inline constexpr int kNoRoute = 404000;
inline constexpr int kNoFile = 404001;
inline constexpr int kNoVersion = 404002;
inline constexpr int kNoUpload = 404003;
inline constexpr int kNoObject = 404004;
inline constexpr int kNoKey = 404005;
inline constexpr int kNoUser = 404006;
inline constexpr int kNoSpace = 404007;
inline constexpr int kMethod = 405000;
inline constexpr int kTooLarge = 413000;
inline constexpr int kRangeNotSatisfiable = 416000;
inline constexpr int kInternal = 500000;
inline constexpr int kParentMissing = 607003;

// HTTP status of an envelope: its code's first three digits when they form a client or server
// error status, else 400.
inline int HttpStatusOf(int code) {
  if (code == kOk) return 200;
  int s = code / 1000;
  if (s >= 400 && s <= 599) return s;
  return 400;
}

}  // namespace syncagent::emulator::codes
