// The server side: a slow request does not hold up others, and a stop signal ends the process
// cleanly even with requests in flight and idle kept-alive connections.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/drive_fixture.h"
#include "support/process.h"
#include "util/client_identity.h"

namespace syncagent::testsupport {
namespace {

TEST_F(DriveTest, ASlowRequestDoesNotBlockOthers) {
  ASSERT_TRUE(emu.AddFault({.path = "/account/ping", .delayMs = 3000}).ok());
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    DriveClient c(emu.Base());
    c.SetToken(client.AccessKey(), client.SecretKey());
    c.Get("/account/ping", {{"T", "0.2"}});
    slowDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.Get("/account/info").Code(), 200000);
  EXPECT_FALSE(slowDone.load());  // the fast requests finished while the slow one waited
  slow.join();
  EXPECT_TRUE(slowDone.load());
}

TEST(ShutdownTest, StopsCleanlyWithRequestsInFlight) {
  Emulator emu;
  DriveClient idle(emu.Base());
  ASSERT_EQ(idle.Login("demo", "demo123").Code(), 200000);  // leaves a kept-alive connection
  ASSERT_TRUE(emu.AddFault({.path = "/account/ping", .delayMs = 60000}).ok());
  std::thread pending([&] {
    DriveClient c(emu.Base());
    c.SetToken(idle.AccessKey(), idle.SecretKey());
    c.Get("/account/ping", {{"T", "0.3"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(emu.Stop(), 0);
  // The 60 s delay was cut short by the stop (a generous bound, not a timing check).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  pending.join();
}

}  // namespace
}  // namespace syncagent::testsupport

namespace syncagent::testsupport {
namespace {

TEST(StartTest, RefusesToListenOutsideLoopback) {
  for (const char* listen : {"0.0.0.0:0", "192.0.2.1:0", "example.com:80"}) {
    RunResult r =
        RunProgram({.program = EmulatorBinary(),
                    .args = {"-listen", listen, "-state", "/nonexistent-emulator-state"}});
    ASSERT_TRUE(r.error.ok()) << r.error.String();
    EXPECT_EQ(r.status, 2) << listen << ": " << r.err;
  }
}

TEST(StartTest, DefaultClientIdentityIsTheSharedOne) {
  Emulator emu({.testIdentity = false});
  DriveClient shared(emu.Base(), util::ClientId(), util::ClientSecret());
  EXPECT_EQ(shared.Login("demo", "demo123").Code(), 200000);
  EXPECT_EQ(shared.Get("/account/info").Code(), 200000);
  DriveClient test(emu.Base());  // the test identity is not the default one
  EXPECT_EQ(test.Login("demo", "demo123").Code(), 401003);
}

TEST(StartTest, RoutesCanLiveBelowAPathPrefix) {
  Emulator emu({.args = {"-prefix", "/tarn-v3/v3.php"}});
  // The client's endpoint carries the prefix; signatures cover the path after it.
  DriveClient c(emu.Base() + "/tarn-v3/v3.php");
  ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);
  Response up = c.Upload(0, "p.txt", "prefixed", Sha1Hex("prefixed"));
  ASSERT_EQ(up.Code(), 200000) << up.body;
  EXPECT_EQ(c.Download(up.Content()["Metadata"]["Id"], 0, "bytes=2-").body, "efixed");
  DriveClient bare(emu.Base());
  bare.SetToken(c.AccessKey(), c.SecretKey());
  EXPECT_EQ(bare.Get("/account/info").Code(), 404000);
}

}  // namespace
}  // namespace syncagent::testsupport
