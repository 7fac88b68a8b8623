/*
 * Turns a byte count into text by truncating to whole kilobytes first: 1572864 gives kb 1536 and
 * "1.50 MB".
 */
#include "util/readable.h"

#include "util/format.h"

namespace syncagent::util {

std::string ToReadable(int64_t bytes) {
  int64_t kb = bytes / 1024;
  int64_t mb = kb / 1024;
  if (kb == 0) return Format("%v Byte", bytes);
  if (mb == 0) return Format("%v KB", kb);
  if (kb == mb * 1024) return Format("%v MB", mb);
  return Format("%.2f MB", static_cast<double>(kb) / 1024);
}

}  // namespace syncagent::util
