// Error kinds of the cloud service client and their classification.
//
// Every failure that leaves the client is an `SdkError`: a util::Error whose body holds exactly one
// of `NetworkError`, `HttpError`, `ServiceError` or `CanceledError`. Callers holding a plain
// util::Error find it with `AsSdkError` and ask the classification questions.
// Thread-safe: immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "util/error.h"

namespace syncagent::sdk {

// A transport failure. `Err` is the cause; `OsErrno` the operating system's error number of the
// failed socket call (0 when the failure was not a system call's).
struct NetworkError {
  std::string Message;
  util::Error Err;
  int OsErrno = 0;
  std::string String() const;
  bool IsOk() const { return false; }
};

// A non-2xx answer without a decodable JSON envelope. `Message` is the status text ("404 Not
// Found").
struct HttpError {
  int HttpCode = 0;
  std::string Message;
  std::string String() const;
  bool IsOk() const { return HttpCode == 200; }
};

// A refusal by the service: the envelope's code and its display message.
struct ServiceError {
  int64_t Code = 0;
  std::string Message;
  std::string String() const;
  bool IsOk() const { return Code == 0; }
};

// A request given up because its body (or its context) was cancelled.
struct CanceledError {
  util::Error Err;
  std::string String() const;
};

using SdkErrorKind = std::variant<NetworkError, HttpError, ServiceError, CanceledError>;

// The body of a util::Error that carries one error kind. Its text is the text of the kind.
class SdkError : public util::ErrorRep {
 public:
  explicit SdkError(SdkErrorKind err);
  const SdkErrorKind& Err() const { return err_; }

  bool IsOK() const;
  // True for a NetworkError; `cause` (when given) receives that error's cause.
  bool IsNetworkBrokenError(util::Error* cause = nullptr) const;
  bool IsCanceledError() const;
  bool IsNoSuchFileError() const;
  bool IsInvalidToken() const;
  bool IsNoPermissionError() const;
  bool IsStorageInsufficientError() const;
  bool IsExistError() const;
  bool IsFeatureDisabled() const;
  bool IsFileNotFoundInStorageError() const;
  bool IsAppVersionBanError() const;
  // The OS errno of a NetworkError, else 0.
  int OsErrno() const;

 private:
  const ServiceError* service() const { return std::get_if<ServiceError>(&err_); }
  SdkErrorKind err_;
};

util::Error MakeSdkError(SdkErrorKind err);
util::Error MakeNetworkError(std::string message, util::Error cause, int osErrno = 0);
util::Error MakeHttpError(int code, std::string message);
util::Error MakeServiceError(int64_t code, std::string message);
util::Error MakeCanceledError(util::Error cause);

// The SdkError inside `e` (following causes), or null.
const SdkError* AsSdkError(const util::Error& e);

// Convenience questions on any error: false when `e` holds no SdkError. `IsCanceled` is also true
// for the standard cancellation errors.
bool IsCanceled(const util::Error& e);
bool IsNoSuchFile(const util::Error& e);
bool IsInvalidToken(const util::Error& e);

}  // namespace syncagent::sdk
