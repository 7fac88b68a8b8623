#include "api/transfer_list.h"

#include <algorithm>

#include "i18n/i18n.h"

namespace syncagent::api {

using Json = nlohmann::ordered_json;

namespace {

// The detail a task's latest report gave, or one made from its row: a row that was never
// reported on is at its first stage.
core::TaskEventDetail detailOf(const store::Task& row, const TransferBoard* board) {
  if (board != nullptr) {
    if (auto d = board->Latest(row.Id)) return *d;
  }
  core::TaskEventDetail d;
  d.TaskId = row.Id;
  d.Direction = row.Direction;
  d.FileType = row.FileType;
  d.Src = row.Path;
  d.Stage = core::TaskStage::Create;
  return d;
}

}  // namespace

util::Result<Json> TransferListJson(store::TaskRepo& repo, const TransferBoard* board,
                                    const std::string& status, int64_t offset, int64_t limit) {
  if (limit <= 0) limit = kTransferPageDefault;
  limit = std::min(limit, kTransferPageMax);
  offset = std::max<int64_t>(offset, 0);
  auto page = repo.ListPendingTasks(offset, limit);
  if (!page.ok()) return page.error();
  Json items = Json::array();
  for (const auto& row : page->Rows) {
    Json item = core::ToJson(detailOf(row, board));
    item["Name"] = row.Name;
    item["Size"] = row.Size;
    item["TaskStatus"] = row.Status;
    item["Msg"] = i18n::TrMessage(row.Msg);
    items.push_back(std::move(item));
  }
  return Json{{"TotalCount", page->Total}, {"Status", status}, {"Items", std::move(items)}};
}

}  // namespace syncagent::api
