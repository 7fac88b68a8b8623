// Names and relative paths as the walks meet them (from the local disk or the service), judged by
// the ignore rules (on their own and as a path's last component), the agent's own-file names and
// the safe-name checks that stand between a service name and a local path.
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/ignore.h"
#include "fs/own_files.h"
#include "fs/safe_names.h"
#include "model/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto& judge = syncagent::fs::DefaultIgnoreFileJudge();
  (void)judge.IsIgnored(name);
  auto path = syncagent::model::NewPath(name);
  (void)judge.IsIgnored(path.String());
  (void)judge.IsIgnored(path.GetFileName().String());
  (void)syncagent::fs::IsOwnFile(name);
  (void)syncagent::fs::IsOwnLeftover(name);
  (void)syncagent::fs::UnsyncableName(name);
  (void)syncagent::fs::ClimbsOut(name);
  (void)syncagent::fs::IsSafeLocalTarget(name);
  (void)syncagent::fs::IsAcceptableAbsolutePath(name);
  return 0;
}
