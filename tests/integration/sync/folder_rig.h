// A two-way folder as the agent runs it, over the drive pair of a TwoWayRig: the folder built by
// NewFolder over a logged-in holder, with the engine its default factory makes, its watcher,
// timer and dirty cycle, against drive-emulator; intervals shrunk for tests.
// Threads: the test's thread drives the folder; the folder runs its passes on its own threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/holder.h"
#include "folder/folder.h"
#include "integration/sync/sync_rig.h"
#include "support/eventually.h"
#include "support/holder_rig.h"

namespace syncagent::sync {

class FolderTwoWayTest : public TwoWayRig {
 protected:
  void SetUp() override {
    TwoWayRig::SetUp();
    if (HasFatalFailure()) return;
    // The folder opens its own journal; the rig's engine stays out of the way.
    engine.reset();
    helper.reset();
    journal.reset();
    holder = testsupport::LoggedInHolder(*emu_, tmp_.Path() / "data", "alice", "pw-alice");
    ASSERT_TRUE(holder);
  }
  void TearDown() override {
    folder.reset();
    if (holder) holder->Close();
    TwoWayRig::TearDown();
  }

  void startFolder(const std::function<void(folder::FolderSettings&)>& adjust = {}) {
    model::SyncConfig config;
    config.SyncMode = model::SyncModeDual;
    config.LocalPath = model::NewPath(localRoot().string());
    config.RemotePath = remoteRoot;
    config.CreateTime = 1600000000;
    folder::FolderSettings options;
    options.changeDelay = std::chrono::milliseconds(100);
    options.startDelay = std::chrono::milliseconds(50);
    options.twoWayInterval = std::chrono::milliseconds(300);
    if (adjust) adjust(options);
    auto f = folder::NewFolder(config, holder, {}, options);
    ASSERT_TRUE(f.ok()) << f.error().String();
    folder = *f;
    folder->Start(true);
  }

  // The entries at the top of the remote folder (names only: files may vanish meanwhile).
  size_t remoteTop() {
    auto list = remoteFs->List(util::Context::Background(), remoteRoot.FileID, nullptr);
    return list.ok() ? list->size() : 0;
  }
  bool sidesEqual() {
    Tree local = LocalTree();
    return local == RemoteTree();
  }

  std::shared_ptr<core::Holder> holder;
  std::shared_ptr<folder::Folder> folder;
};

}  // namespace syncagent::sync
