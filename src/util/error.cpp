/*
 * Builds and searches chains of shared, immutable error bodies. Wrapping links a new body to the
 * old one by pointer, so a sentinel keeps its identity under added context and Is can still find
 * it by comparing addresses, not texts.
 */
#include "util/error.h"

#include <cstring>

namespace syncagent::util {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return Error();
  return Error(std::make_shared<ErrorRep>(std::string(context) + ": " + cause.Message(),
                                          cause.rep()));
}

// Unlike Wrap, this gives a failure even when the cause is a success; the chain then ends at the
// new body.
Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<ErrorRep>(std::move(message), cause.rep()));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message() : empty;
}

bool Error::Is(const Error& target) const {
  // A success target has no body to look for, so it matches only a success.
  if (target.ok()) return ok();
  for (const ErrorRep* r = rep_.get(); r != nullptr; r = r->cause().get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error ErrnoError(std::string_view context, int err) {
  std::string text = std::strerror(err);
  std::string msg = context.empty() ? text : std::string(context) + ": " + text;
  return Error(std::make_shared<ErrnoRep>(std::move(msg), err));
}

int ErrnoOf(const Error& e) {
  const auto* r = e.As<ErrnoRep>();
  return r ? r->err() : 0;
}

}  // namespace syncagent::util
