// The transfer queue as the control API lists it: the stored task rows of the user-requested
// transfers still to finish, each with the latest report its task sent (TransferBoard).
// Failures: the database's. Thread-safety: as the repository and the board.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/transfer_board.h"
#include "store/task_repo.h"
#include "util/error.h"

namespace syncagent::api {

// The page size when none is asked for, and the largest one.
inline constexpr int64_t kTransferPageDefault = 50;
inline constexpr int64_t kTransferPageMax = 500;

// {"TotalCount", "Status", "Items"} as the Executor's TransferList describes; `board` may be null.
util::Result<nlohmann::ordered_json> TransferListJson(store::TaskRepo& repo,
                                                      const TransferBoard* board,
                                                      const std::string& status, int64_t offset,
                                                      int64_t limit);

}  // namespace syncagent::api
