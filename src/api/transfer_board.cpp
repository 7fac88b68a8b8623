/*
 * A map from task id to latest report works beside a list of ids in report order; each entry holds
 * its list position, so replacing or evicting a report needs no search.
 */
#include "api/transfer_board.h"

#include <variant>

namespace syncagent::api {

void TransferBoard::Observe(const core::Event& event) {
  if (event.Type != core::EventTypeFileTransfer) return;
  const auto* d = std::get_if<core::TaskEventDetail>(&event.Detail);
  if (d == nullptr || !d->LocalRootPath.empty() || d->TaskId == 0) return;
  std::lock_guard lock(mu_);
  auto it = byTask_.find(d->TaskId);
  if (it != byTask_.end()) {
    // Erased first, while the entry holding this iterator still exists.
    order_.erase(it->second.at);
    byTask_.erase(it);
  }
  // Tested after the removal, so a finish report only deletes.
  if (d->Stage == core::TaskStage::Finish) return;
  while (byTask_.size() >= kMaxEntries) {
    byTask_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(d->TaskId);
  byTask_.emplace(d->TaskId, Entry{*d, std::prev(order_.end())});
}

std::optional<core::TaskEventDetail> TransferBoard::Latest(int64_t taskId) const {
  std::lock_guard lock(mu_);
  auto it = byTask_.find(taskId);
  if (it == byTask_.end()) return std::nullopt;
  return it->second.detail;
}

}  // namespace syncagent::api
