// The service going away while tasks run: the emulator process is stopped and started again on
// the same port and state. The tasks pause on the network failures and go on, uncounted, once
// the network checker reports the service reachable again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer_fixture.h"

namespace syncagent::transfer {
namespace {

// A loopback port that was free a moment ago.
std::string freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return "0";
  }
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

class TransferRestartIT : public TransferIT {
 protected:
  testsupport::Emulator* emulator() override {
    auto options = emulatorOptions();
    options.args = {"-listen", "127.0.0.1:" + freePort()};
    own_ = std::make_unique<testsupport::Emulator>(options);
    return own_.get();
  }

  std::unique_ptr<testsupport::Emulator> own_;
};

TEST_P(TransferRestartIT, TasksPauseWhileTheServiceIsDownAndFinishAfterwards) {
  ASSERT_TRUE(common_->SetTransferConcurrent(2).ok());
  Tree tree{{"batch", "<dir>"}};
  for (int i = 0; i < 6; ++i) tree["batch/f" + std::to_string(i)] = Pattern(50000, i);
  writeTree(local_.Path(), tree);
  testsupport::FaultRule slow;
  slow.method = oss() ? "PUT" : "POST";
  slow.path = oss() ? "/_oss/*" : "/upload/file";
  slow.delayMs = 300;
  slow.count = 2;
  ASSERT_TRUE(emu_->AddFault(slow).ok());
  holder_->Checker()->SetBreakOnNetworkError(true);
  start();
  ASSERT_TRUE(upload({(local_ / "batch").string()}).ok());
  ASSERT_TRUE(waitFor([&] { return client_->MaxInFlight() >= 1; }));

  const uint16_t port = emu_->Port();
  emu_->Stop();
  ASSERT_TRUE(waitFor([&] { return !progress_->Pauses().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  emu_->Start();
  ASSERT_EQ(emu_->Port(), port);
  holder_->Checker()->Resume();  // what the probe does once the service answers
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(remoteTree(folder_.FileID), asRemote(tree));
  for (const auto& l : logs()) EXPECT_TRUE(l.EventState) << l.Path << ": " << l.Msg;
  EXPECT_EQ(logs().size(), tree.size());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, TransferRestartIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::transfer
