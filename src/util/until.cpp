/*
 * Retries back to back without a pause; `n` <= 0 gives false uncalled.
 */
#include "util/until.h"

namespace syncagent::util {

bool UntilSuccessN(int n, const std::function<bool()>& f) {
  for (int i = 0; i < n; i++) {
    if (f()) return true;
  }
  return false;
}

}  // namespace syncagent::util
