/*
 * Gives the four failure kinds their text and answers questions about them from the held kind, its
 * code or its cause, not from the message. The Make functions wrap one kind in an SdkError inside
 * a util::Error; the free functions at the end search any util::Error for that body and pass the
 * question on. Text and cause are fixed when the SdkError is built.
 */
#include "sdk/errors.h"

#include <algorithm>
#include <initializer_list>

#include "util/format.h"

namespace syncagent::sdk {

namespace {

// The generic lambda fits each alternative, so a kind added to the variant must have a `String()`
// or this does not compile.
std::string kindText(const SdkErrorKind& k) {
  return std::visit([](const auto& e) { return e.String(); }, k);
}

// The cause kept in the error chain, so that `Is(ErrCanceled)` and `ErrnoOf` see through.
util::Error causeOf(const SdkErrorKind& k) {
  if (auto* n = std::get_if<NetworkError>(&k)) return n->Err;
  if (auto* c = std::get_if<CanceledError>(&k)) return c->Err;
  return {};
}

bool codeIn(int64_t code, std::initializer_list<int64_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string NetworkError::String() const { return util::Format("网络: %v", Message); }
std::string HttpError::String() const {
  return util::Format("Http错误: %v - %v", HttpCode, Message);
}
std::string ServiceError::String() const {
  return util::Format("服务错误: %v - %v", Code, Message);
}
std::string CanceledError::String() const { return util::Format("canceled: %v", Err.String()); }

// The base is initialised before `err_`, so the text and the cause are read from `err` before it
// is moved away.
SdkError::SdkError(SdkErrorKind err)
    : util::ErrorRep(kindText(err), causeOf(err).rep()), err_(std::move(err)) {}

// Only a service code of 0 or an HTTP status of 200 counts; network and cancellation errors fall
// through to false.
bool SdkError::IsOK() const {
  if (auto* s = service()) return s->IsOk();
  if (auto* h = std::get_if<HttpError>(&err_)) return h->IsOk();
  return false;
}

// `*cause` is written only when the answer is true; otherwise the caller's value stays as it was.
bool SdkError::IsNetworkBrokenError(util::Error* cause) const {
  auto* n = std::get_if<NetworkError>(&err_);
  if (n == nullptr) return false;
  if (cause != nullptr) *cause = n->Err;
  return true;
}

// A NetworkError also counts when its cause is a cancellation or an expired deadline. The HTTP and
// service kinds have no cause to look at.
bool SdkError::IsCanceledError() const {
  if (std::holds_alternative<CanceledError>(err_)) return true;
  util::Error cause = causeOf(err_);
  return cause.Is(util::ErrCanceled) || cause.Is(util::ErrDeadlineExceeded);
}

// Service codes carry the status in front of three more digits: 404000 to 404999 all divide down
// to 404.
bool SdkError::IsNoSuchFileError() const {
  if (auto* h = std::get_if<HttpError>(&err_)) return h->HttpCode == 404;
  auto* s = service();
  return s != nullptr && s->Code / 1000 == 404;
}

// Looks at service codes only, so a bare HttpError, even with status 401 or 403, gives false.
bool SdkError::IsInvalidToken() const {
  auto* s = service();
  return s != nullptr && codeIn(s->Code, {403102, 403002, 403011});
}

bool SdkError::IsNoPermissionError() const {
  auto* s = service();
  return s != nullptr &&
         codeIn(s->Code, {403401, 403407, 403411, 403415, 403421, 403428, 403431, 403901, 607001});
}

bool SdkError::IsStorageInsufficientError() const {
  auto* s = service();
  return s != nullptr && codeIn(s->Code, {403905, 403906, 403907, 403908});
}

bool SdkError::IsExistError() const {
  auto* s = service();
  return s != nullptr && s->Code == 403430;
}

bool SdkError::IsFeatureDisabled() const {
  auto* s = service();
  return s != nullptr && s->Code == 405002;
}

bool SdkError::IsFileNotFoundInStorageError() const {
  auto* s = service();
  return s != nullptr && s->Code == 403510;
}

bool SdkError::IsAppVersionBanError() const {
  auto* s = service();
  return s != nullptr && s->Code == 4031014;
}

int SdkError::OsErrno() const {
  auto* n = std::get_if<NetworkError>(&err_);
  return n != nullptr ? n->OsErrno : 0;
}

util::Error MakeSdkError(SdkErrorKind err) {
  return util::Error(std::make_shared<SdkError>(std::move(err)));
}

util::Error MakeNetworkError(std::string message, util::Error cause, int osErrno) {
  return MakeSdkError(NetworkError{std::move(message), std::move(cause), osErrno});
}

util::Error MakeHttpError(int code, std::string message) {
  return MakeSdkError(HttpError{code, std::move(message)});
}

util::Error MakeServiceError(int64_t code, std::string message) {
  return MakeSdkError(ServiceError{code, std::move(message)});
}

util::Error MakeCanceledError(util::Error cause) {
  return MakeSdkError(CanceledError{std::move(cause)});
}

const SdkError* AsSdkError(const util::Error& e) { return e.As<SdkError>(); }

// The chain is checked first, which covers plain errors with no SdkError inside. The second step
// catches a CanceledError whose own cause is something else.
bool IsCanceled(const util::Error& e) {
  if (e.Is(util::ErrCanceled) || e.Is(util::ErrDeadlineExceeded)) return true;
  auto* s = AsSdkError(e);
  return s != nullptr && s->IsCanceledError();
}

bool IsNoSuchFile(const util::Error& e) {
  auto* s = AsSdkError(e);
  return s != nullptr && s->IsNoSuchFileError();
}

bool IsInvalidToken(const util::Error& e) {
  auto* s = AsSdkError(e);
  return s != nullptr && s->IsInvalidToken();
}

}  // namespace syncagent::sdk
