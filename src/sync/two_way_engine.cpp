/*
 * Carries out the sync passes of one folder through a runner that tracks the engine's status. A
 * pass first settles held deletions and leftovers in the journal, then walks both sides to collect
 * the items to change, and hands them to a propagator only after the deletion guard agrees. A
 * failed gate, an aborted walk or a stop ends the pass before any item is carried out. The journal
 * batch closes before the runner hears that the pass is over. Apart from this flow, a
 * mutex-guarded set of recently touched paths lets the engine tell its own local changes from
 * others.
 */
#include "sync/two_way_engine.h"

#include "core/sync_errors.h"
#include "platform/file_stat.h"
#include "sync/dir_complete.h"
#include "sync/discovery_phrase.h"
#include "sync/own_leftovers.h"
#include "util/log.h"

namespace syncagent::sync {

std::shared_ptr<TwoWayEngine> NewTwoWayEngine(std::shared_ptr<core::FolderHelper> helper,
                                              std::shared_ptr<fs::LocalFs> localFs,
                                              std::shared_ptr<fs::RemoteFs> remoteFs,
                                              std::shared_ptr<core::Account> account,
                                              std::shared_ptr<core::EventSender> sender,
                                              PropagatorFactory propagatorFactory,
                                              TwoWayEngineSettings settings) {
  return std::make_shared<TwoWayEngine>(std::move(helper), std::move(localFs), std::move(remoteFs),
                                        std::move(account), std::move(sender),
                                        std::move(propagatorFactory), std::move(settings));
}

TwoWayEngine::TwoWayEngine(std::shared_ptr<core::FolderHelper> helper,
                           std::shared_ptr<fs::LocalFs> localFs,
                           std::shared_ptr<fs::RemoteFs> remoteFs,
                           std::shared_ptr<core::Account> account,
                           std::shared_ptr<core::EventSender> sender,
                           PropagatorFactory propagatorFactory, TwoWayEngineSettings settings)
    : helper_(std::move(helper)),
      localFs_(std::move(localFs)),
      remoteFs_(std::move(remoteFs)),
      account_(std::move(account)),
      sender_(std::move(sender)),
      propagatorFactory_(std::move(propagatorFactory)),
      settings_(std::move(settings)),
      guard_(settings_.deletionGuard),
      log_(core::FolderLog(*helper_, "MergeEngine")),
      runner_(log_) {
  // The journal open now is the one the local root must keep holding.
  if (auto id = core::IdentifyOpenFile(helper_->GetDbFile().String(), log_)) {
    // Taken once for the engine's lifetime and handed unchanged to each walk. If the file cannot
    // be identified the list stays empty.
    rootFiles_.push_back(std::move(*id));
  }
}

// The closure given to the runner holds a bare `this`, so the runner has to be shut down before
// the members are destroyed.
TwoWayEngine::~TwoWayEngine() { runner_.Shutdown(); }

void TwoWayEngine::RegisterStatusChangeHandle(StatusHandler handler) {
  runner_.RegisterStatusChangeHandle(std::move(handler));
}

core::EngineStatus TwoWayEngine::Status() { return runner_.Status(); }

bool TwoWayEngine::IsBusy() { return runner_.IsBusy(); }

// The closure moves its paths out when it runs, so it serves one pass only; running it again would
// start from a moved-from set.
void TwoWayEngine::StartMerge(core::ChangedFiles changedFiles) {
  runner_.Start(
      [this, changedFiles = std::move(changedFiles)](util::Context ctx) mutable {
        runPass(std::move(ctx), std::move(changedFiles));
      },
      [this] { needRescan_ = false; });
}

void TwoWayEngine::Stop() { runner_.Stop(); }

void TwoWayEngine::runPass(util::Context ctx, core::ChangedFiles changedFiles) {
  {
    // The pass's journal writes share a batch (store/db.h says which wait in it and why that is
    // safe); everything is committed before the pass reports its end.
    store::JournalBatch batch(*helper_->GetDb());
    walkAndPropagate(std::move(ctx), std::move(changedFiles));
  }
  // Problems in walkAndPropagate are logged and end in an early return, so this line is reached
  // for abandoned passes too and the runner is not left waiting.
  finishPass();
}

void TwoWayEngine::walkAndPropagate(util::Context ctx, core::ChangedFiles changedFiles) {
  // Must come before the walk, which decides from the journal: the restored state has to be in
  // place by then. On an error the pass ends with nothing decided.
  if (util::Error err = guard_.ApplyRestore(*helper_->GetDb()); !err.ok()) {
    log_.Errorf("恢复被拦截的删除出错, 本次不同步: %v", err);
    return;
  }
  // Done once per engine. A pass that ended at the restore above has not set the flag, so the next
  // one still does this work.
  if (!leftoversRemoved_) {
    RemoveOwnLeftovers(*helper_->GetDb(), log_);
    leftoversRemoved_ = true;
    // The first pass of the engine looks at everything, whatever it was handed.
    changedFiles.insert(model::Path());
  }
  // Directories not known to be synchronised all the way down are walked whatever their times.
  for (auto& dir : IncompleteDirs(*helper_->GetDb(), log_)) changedFiles.insert(std::move(dir));
  // Takes over `changedFiles`, so every path to be walked must have been added before this line.
  auto phrase = NewDiscoveryPhrase(ctx, std::move(changedFiles), helper_, sender_);
  auto deps = std::make_shared<WalkDeps>();
  // A bare pointer into the local `phrase`: the deps are shared, but this member is good only
  // until the function returns.
  deps->phrase = phrase.get();
  deps->helper = helper_;
  deps->db = helper_->GetDb();
  deps->localFs = localFs_;
  deps->remoteFs = remoteFs_;
  deps->account = account_;
  deps->sender = sender_;
  deps->hashMethod = account_->GetHashMethod();
  deps->rootFiles = rootFiles_;
  if (auto st = platform::Lstat(helper_->GetLocalRootPath().String()); st.ok()) {
    deps->localRootDevice = st->device;
  }
  deps->settings = settings_.walk;
  // Zero or less turns prefetching off, and testing the sign first keeps a negative setting from
  // becoming a huge size_t. With 4 threads the prefetcher gets 4 and 8, and the phrase looks 8
  // discoveries ahead.
  if (settings_.walk.listingPrefetchThreads > 0) {
    const size_t threads = static_cast<size_t>(settings_.walk.listingPrefetchThreads);
    // The closures capture copies of the shared pointers instead of `this`, so they keep alive
    // what they use.
    std::shared_ptr<fs::RemoteFs> remoteFs = remoteFs_;
    deps->prefetch = std::make_shared<RemoteListPrefetch>(
        ctx,
        [remoteFs](const util::Context& c, int64_t id, int64_t org) {
          return org > 0 ? remoteFs->OrganizationFileList(c, id, org)
                         : remoteFs->List(c, id, nullptr);
        },
        threads, 2 * threads);
    std::shared_ptr<RemoteListPrefetch> prefetch = deps->prefetch;
    std::shared_ptr<core::FolderHelper> helper = helper_;
    phrase->SetLookAhead(2 * threads, [prefetch, helper](const Discovery& next) {
      if (int64_t id = next.RemoteListingId(); id > 0) {
        prefetch->Want(id, helper->GetRemotePathVerboseInfo().InOrganization.OrganizationId);
      }
    });
  }
  phrase->AddDiscoveryJob(NewRootDiscovery(deps));
  phrase->Start();

  // A stopped walk may have seen only part of the tree, so its items are dropped rather than
  // carried out as if they were the full picture.
  if (Status() != core::EngineStatus::Running || ctx.Done()) return;
  model::FileSyncItemSlice items = phrase->TakeSyncItems();
  if (phrase->Aborted()) {
    log_.Warningf("discovery aborted, nothing of this pass is carried out");
    return;
  }
  // The answer covers the whole pass: when the guard objects to the deletions, uploads and
  // downloads wait as well.
  if (!deletionsAllowed(items)) return;
  if (propagatorFactory_) {
    PropagatorDeps propagatorDeps{helper_, localFs_, remoteFs_, account_, sender_, this};
    propagatorDeps.trash = settings_.trash;
    // Has to precede both the move of `items` into the factory and the run. If the run is cut
    // short, the marks stay in the journal, and IncompleteDirs brings those directories into the
    // next pass.
    MarkItemsIncomplete(*helper_->GetDb(), items, log_);
    std::unique_ptr<Propagator> propagator = propagatorFactory_(std::move(items), propagatorDeps);
    if (propagator) propagator->Run(ctx);
    // Only a pass that ran to its end says what is complete.
    if (propagator && !ctx.Done() && Status() == core::EngineStatus::Running) {
      MarkWalkedComplete(*helper_->GetDb(), phrase->Walked(), log_);
    }
  }
}

void TwoWayEngine::finishPass() { runner_.Finish(); }

// An empty message means go ahead. A failure to count is only logged and skips this pass, while a
// guard message is also raised as a stopping error for the folder.
bool TwoWayEngine::deletionsAllowed(const model::FileSyncItemSlice& items) {
  auto message = guard_.Check(*helper_->GetDb(), items, DeletionGuard::Clock::now());
  if (!message.ok()) {
    log_.Errorf("统计删除数量出错, 本次不同步: %v", message.error());
    return false;
  }
  if (message->empty()) return true;
  core::HeldDeletions held = guard_.Held();
  log_.Errorf("%v (local %v, remote %v)", *message, held.localDeletes, held.remoteDeletes);
  helper_->HandleError(core::NewErrStop(util::Error(*message)));
  return false;
}

void TwoWayEngine::AddSelfTouchedFile(const model::Path& path) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(touchedMu_);
  // Sweeping on every call would scan the whole map for each touched file, so it happens at most
  // once per tenth of the purge time. With a purge time of 10 minutes, sweeps are at least 1
  // minute apart, and an entry that just missed one stays a little past its 10 minutes.
  if (now >= nextTouchedSweep_) {
    std::erase_if(selfTouchedFiles_, [&](const auto& entry) {
      return now - entry.second > settings_.selfTouchedPurge;
    });
    nextTouchedSweep_ = now + settings_.selfTouchedPurge / 10;
  }
  // Assignment rather than insertion, so touching a path again restarts its window.
  selfTouchedFiles_[path] = now;
}

// The entry's age decides, not its presence, so entries awaiting a sweep do no harm. The match is
// on the exact path: registering a directory does not cover what lies below it.
bool TwoWayEngine::IsSelfTouchedFile(const model::Path& path) {
  std::lock_guard<std::mutex> l(touchedMu_);
  auto it = selfTouchedFiles_.find(path);
  return it != selfTouchedFiles_.end() &&
         std::chrono::steady_clock::now() - it->second < settings_.selfTouchedWindow;
}

}  // namespace syncagent::sync
