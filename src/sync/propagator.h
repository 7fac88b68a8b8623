// The second phase of a two-way pass: the propagator carries out the items discovery decided.
// This header declares only what the two-way engine needs to start one: the interface, what a
// propagator is given, and the factory the engine is built with.
//
// Failures of single items are the propagator's own business (journal, dirty and blacklist
// rows, the folder's error sink); `Run` returns when every item it started has ended or the
// pass's context ended.
// Thread-safety: a propagator lives for one pass and is run once, on the engine's pass thread;
// it may use worker threads of its own, which it joins before `Run` returns.
#pragma once

#include <functional>
#include <memory>

#include "core/account.h"
#include "core/events.h"
#include "core/folder_helper.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "fs/trash.h"
#include "model/sync_item.h"
#include "util/context.h"

namespace syncagent::core {
class FolderEngine;
}

namespace syncagent::sync {

class Propagator {
 public:
  virtual ~Propagator() = default;
  // Carries out the items; returns when all started work has ended or `ctx` ended.
  virtual void Run(const util::Context& ctx) = 0;
};

// What a propagator works with. The engine outlives every propagator it makes.
struct PropagatorDeps {
  std::shared_ptr<core::FolderHelper> helper;
  std::shared_ptr<fs::LocalFs> localFs;
  std::shared_ptr<fs::RemoteFs> remoteFs;
  std::shared_ptr<core::Account> account;
  std::shared_ptr<core::EventSender> eventSender;
  // For AddSelfTouchedFile and MarkNeedRescan.
  core::FolderEngine* engine = nullptr;
  // Where removed and replaced local files go; none: they are removed.
  std::shared_ptr<fs::Trash> trash;
};

// Makes the propagator of one pass over the decided items (non-deletes in decision order, then
// the deletes).
using PropagatorFactory =
    std::function<std::unique_ptr<Propagator>(model::FileSyncItemSlice items, PropagatorDeps deps)>;

}  // namespace syncagent::sync
