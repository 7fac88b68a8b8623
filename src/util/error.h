// Errors as values: `Error` (a message and an optional cause) and `Result<T>`.
//
// Both have one reading: `ok()` is true on success. Neither converts to bool, so a test or a
// caller always says which way it means (`if (!err.ok())`, `ASSERT_TRUE(db->Set(r).ok())`).
// An Error with no message (default-built) is success. Errors that callers must recognise are
// shared sentinels made once with `Error::Sentinel` and recognised by identity with `Is`, which
// follows the cause chain. A layer that adds context makes `Error::Wrap("its text", inner)`, whose
// message is "its text: inner text" and whose cause is `inner`. Richer errors (an SDK failure, an
// OS errno) subclass `ErrorRep` and are found again with `As<T>()`.
// A `Result<T>` holds a value or a failure. Reading the value of a failed Result, or building a
// Result from a success Error, is a programming error: it stops the process ("断言出错").
// Thread-safe: an Error is an immutable value shared by reference count; a Result is a plain value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/assert.h"

namespace syncagent::util {

class Error;

// The shared, immutable body of an error. Subclasses add fields.
class ErrorRep {
 public:
  ErrorRep(std::string message, std::shared_ptr<const ErrorRep> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorRep() = default;
  const std::string& message() const { return message_; }
  const std::shared_ptr<const ErrorRep>& cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorRep> cause_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : rep_(std::make_shared<ErrorRep>(std::move(message), nullptr)) {}
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A distinct error value meant to be compared by identity.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
  // "context: cause text", keeping `cause` in the chain. Wrapping no error gives no error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own message that keeps `cause` in the chain for `Is`/`As`.
  static Error WithCause(std::string message, const Error& cause);

  // True for success (no error).
  bool ok() const { return rep_ == nullptr; }
  // The text, or "<nil>" for no error (Go's %v of a nil error).
  std::string String() const { return rep_ ? rep_->message() : "<nil>"; }
  const std::string& Message() const;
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
  ErrnoRep(std::string message, int err) : ErrorRep(std::move(message), nullptr), errno_(err) {}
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
    if (error_.ok()) AssertFail("Result built from a success error");
  }

  // True when the Result holds a value.
  bool ok() const { return error_.ok(); }
  // The failure; a success Error when the Result holds a value.
  const Error& error() const { return error_; }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!ok()) AssertFail("value of a failed Result: " + error_.String());
    return *value_;
  }
  const T& checked() const { return const_cast<Result*>(this)->checked(); }

  std::optional<T> value_;
  Error error_;
};

}  // namespace syncagent::util
