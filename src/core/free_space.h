// The free-space check both engines make while they walk: do the bytes a pass is about to bring
// to one side fit there? The local side is the disk of a path, the remote side the space (own,
// group or organisation) holding a folder, as the account reports them.
// Unknown free space is not zero: the caller goes on, and the disk or the service refuses what
// does not fit. A shortage is logged here; the caller reports it.
// Thread-safe as the account is.
#pragma once

#include <cstdint>
#include <string>

#include "core/account.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::core {

enum class SpaceVerdict { kEnough, kShort, kUnknown };

struct SpaceCheck {
  SpaceVerdict verdict = SpaceVerdict::kEnough;
  util::Error err;  // kShort: ErrLocalInsufficientStorage or ErrRemoteInsufficientStorage
};

// `need` bytes on the disk of `localPath`.
SpaceCheck CheckLocalSpace(Account& account, const std::string& localPath, int64_t need,
                           const util::Logger& log);

// `need` bytes in the space holding the remote folder `anchorFileId`; `force` reads the quota
// afresh instead of the account's cached figure. The quota is read even when `need` is 0 (the
// first check of a pass refreshes it), and nothing is short then.
SpaceCheck CheckRemoteSpace(Account& account, int64_t anchorFileId, bool force, int64_t need,
                            const util::Logger& log);

}  // namespace syncagent::core
