// The folder manager with real two-way folders while the service goes away: the drive-emulator
// process is stopped and started again on the same port. Running folders stop with the network
// message once a pass meets the refused connections; when the network checker's probe reaches the
// service again they start by themselves and synchronise what changed meanwhile. A folder the user
// stopped stays stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/account.h"
#include "core/holder.h"
#include "folder/folder_manager.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"
#include "support/eventually.h"
#include "support/holder_rig.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace syncagent::folder {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;

class FolderNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<testsupport::Emulator>(testsupport::EmulatorOptions{
        .storage = "local",
        .users = {"alice:pw-alice"},
        .args = {"-listen", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
        .testIdentity = false});
    holder_ = testsupport::LoggedInHolder(
        *emu_, tmp_.Path() / "data", "alice", "pw-alice",
        [](core::HolderSettings& o) { o.networkChecker.probeInterval = 200ms; });
    ASSERT_TRUE(holder_);
    remote_ = holder_->RemoteFs();
    auto top = holder_->Api()->FileInfo(0, std::nullopt);
    ASSERT_TRUE(top.ok()) << top.error().String();
    top_ = model::RemotePath(model::NewPath("/"), top->Metadata.Id);

    FolderManagerSettings m;
    m.folder.changeDelay = 100ms;
    m.folder.startDelay = 50ms;
    m.folder.twoWayInterval = 300ms;
    m.fileStatus.socketPath = (tmp_.Path() / "fs.sock").string();
    m.stopPollInterval = 20ms;
    auto made = NewFolderManager(holder_, nullptr, m);
    ASSERT_TRUE(made.err.ok()) << made.err.String();
    manager_ = made.manager;
  }
  void TearDown() override {
    if (manager_) {
      std::promise<void> stopped;
      manager_->Stop([&] { stopped.set_value(); });
      EXPECT_EQ(stopped.get_future().wait_for(20s), std::future_status::ready);
    }
    manager_.reset();
    if (holder_) holder_->Close();
  }

  // A local folder and a remote folder of the same name, paired as a two-way folder.
  model::Path addFolder(const std::string& name) {
    auto local = tmp_.Path() / name;
    std::filesystem::create_directories(local);
    auto dir = remote_->Mkdir(top_, name);
    EXPECT_TRUE(dir.ok()) << dir.error().String();
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and this return keeps dir from being dereferenced without a value.
    if (!dir.ok()) return {};
    // remoteNames looks the folder up by this name, so it must be called only with names added
    // here.
    remoteIds_[name] = dir->FileID;
    model::SyncConfig c;
    c.SyncMode = model::SyncModeDual;
    c.LocalPath = model::NewPath(local.string());
    c.RemotePath = model::RemotePath(dir->Path, dir->FileID);
    c.CreateTime = 1600000000;
    c.Persist = true;
    util::Error err = manager_->CreateFolder(c);
    EXPECT_TRUE(err.ok()) << err.String();
    return c.LocalPath;
  }
  void write(const std::string& rel, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the caller goes on.
    std::ofstream(tmp_.Path() / rel, std::ios::binary) << content;
  }
  // Names at the top of a remote folder; empty while the service is away.
  std::set<std::string> remoteNames(const std::string& folder) {
    std::set<std::string> out;
    auto list = remote_->List(util::Context::Background(), remoteIds_[folder], nullptr);
    if (list.ok()) {
      for (const auto& e : *list) out.insert(e.Path.GetFileName().String());
    }
    return out;
  }
  core::FolderInfo info(const model::Path& p) {
    auto s = manager_->FolderStatus(p);
    // A failed lookup gives a default FolderInfo, so a polling caller simply tries again.
    return s.ok() ? *s : core::FolderInfo{};
  }

  testsupport::TempDir tmp_{"folder-network"};
  std::unique_ptr<testsupport::Emulator> emu_;
  std::shared_ptr<core::Holder> holder_;
  std::shared_ptr<fs::RemoteFs> remote_;
  model::RemotePath top_;
  std::map<std::string, int64_t> remoteIds_;
  std::shared_ptr<FolderManager> manager_;
};

TEST_F(FolderNetworkTest, FoldersStopWhileTheServiceIsAwayAndComeBackButNotTheUsersStop) {
  const model::Path running = addFolder("running");
  const model::Path held = addFolder("held");
  ASSERT_TRUE(manager_->StopFolder(held, true, "手动停止", false, true).ok());
  write("running/before.txt", "synced while the service is up");
  write("held/kept.txt", "the user stopped this folder");
  ASSERT_TRUE(Eventually([&] { return remoteNames("running").count("before.txt") == 1; }));

  ASSERT_EQ(emu_->Stop(), 0);
  write("running/while-away.txt", "written while the service was away");
  ASSERT_TRUE(Eventually([&] {
    auto i = info(running);
    return i.FolderStatus == core::FolderStatus::Stopped && i.FolderMsg == "网络异常";
  })) << core::ToString(info(running).FolderStatus)
      << " " << info(running).FolderMsg;

  emu_->Start();  // same state, same port
  ASSERT_TRUE(Eventually([&] { return remoteNames("running").count("while-away.txt") == 1; }))
      << core::ToString(info(running).FolderStatus) << " " << info(running).FolderMsg;
  EXPECT_TRUE(
      Eventually([&] { return info(running).FolderStatus == core::FolderStatus::Listening; }));
  EXPECT_EQ(info(held).FolderStatus, core::FolderStatus::Stopped);
  EXPECT_TRUE(remoteNames("held").empty()) << "nothing of the stopped folder was sent";
}

}  // namespace
}  // namespace syncagent::folder
