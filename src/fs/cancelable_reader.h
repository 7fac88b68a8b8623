// A reader that stops once its cancellation context has ended: every Read first checks the
// context and then reads from the inner reader. A cancelled context gives no bytes and the
// context's error (util::ErrCanceled or util::ErrDeadlineExceeded).
// Thread-safety: as the inner reader (one reader thread at a time).
#pragma once

#include "fs/io.h"
#include "util/context.h"

namespace syncagent::fs {

class cancelableReader final : public Reader {
 public:
  // `inner` must outlive this reader.
  cancelableReader(util::Context ctx, Reader& inner) : ctx_(std::move(ctx)), inner_(inner) {}

  util::Result<size_t> Read(char* buf, size_t n) override {
    if (util::Error err = ctx_.Err(); !err.ok()) return err;
    return inner_.Read(buf, n);
  }

 private:
  util::Context ctx_;
  Reader& inner_;
};

}  // namespace syncagent::fs
