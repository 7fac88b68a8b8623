// Errors as values: `Error` (message, optional cause, optional kind) and `Result<T>`.
//
// An empty `Error` means success. Errors that callers must recognise are shared sentinels made
// once with `Error::Sentinel` and recognised by identity with `Is`, which follows the cause chain.
// A layer that adds context makes `Error::Wrap("its text", inner)`, whose message is
// "its text: inner text" and whose cause is `inner`. Richer errors (an SDK failure, an OS errno)
// subclass `ErrorRep` and are found again with `As<T>()`.
// Thread-safe: an Error is an immutable value shared by reference count.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace syncagent::util {

class Error;

// The shared, immutable body of an error. Subclasses add fields.
class ErrorRep {
 public:
  ErrorRep(std::string message, int kind, std::shared_ptr<const ErrorRep> cause)
      : message_(std::move(message)), kind_(kind), cause_(std::move(cause)) {}
  virtual ~ErrorRep() = default;
  const std::string& message() const { return message_; }
  int kind() const { return kind_; }
  const std::shared_ptr<const ErrorRep>& cause() const { return cause_; }

 private:
  std::string message_;
  int kind_;
  std::shared_ptr<const ErrorRep> cause_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int kind = 0)
      : rep_(std::make_shared<ErrorRep>(std::move(message), kind, nullptr)) {}
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A distinct error value meant to be compared by identity.
  static Error Sentinel(std::string message, int kind = 0) { return Error(std::move(message), kind); }
  // "context: cause text", keeping `cause` in the chain. Wrapping no error gives no error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own message that keeps `cause` in the chain for `Is`/`As`.
  static Error WithCause(std::string message, const Error& cause, int kind = 0);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  // The text, or "<nil>" for no error (Go's %v of a nil error).
  std::string String() const { return rep_ ? rep_->message() : "<nil>"; }
  const std::string& Message() const;
  int Kind() const { return rep_ ? rep_->kind() : 0; }
  Error Cause() const { return rep_ ? Error(rep_->cause()) : Error(); }

  // True when this error or one of its causes is `target` (identity).
  bool Is(const Error& target) const;
  // The first ErrorRep of type T along the cause chain, or null.
  template <class T>
  const T* As() const {
    for (const ErrorRep* r = rep_.get(); r != nullptr; r = r->cause().get()) {
      if (auto* t = dynamic_cast<const T*>(r)) return t;
    }
    return nullptr;
  }
  const std::shared_ptr<const ErrorRep>& rep() const { return rep_; }

  // Identity comparison, as for sentinels.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// An operating-system failure: the message and the errno value.
class ErrnoRep : public ErrorRep {
 public:
  ErrnoRep(std::string message, int err) : ErrorRep(std::move(message), 0, nullptr), errno_(err) {}
  int err() const { return errno_; }

 private:
  int errno_;
};

// "context: strerror(err)" carrying `err`.
Error ErrnoError(std::string_view context, int err);
// The errno of the first ErrnoRep in the chain, or 0.
int ErrnoOf(const Error& e);

// Cancellation sentinels shared by every layer.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = Error("Result built from an empty error");
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace syncagent::util
