// The launcher and the small helpers every other test leans on: exit statuses, captured output,
// the child's environment, working directory and open-file limit, the waits, start failures,
// temporary directories and the fake clock.
#include "support/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/fake_clock.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace syncagent::testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bare name "sh" sends these starts through the $PATH search as well.
ProcessOptions shell(const std::string& script) {
  return {.program = "sh", .args = {"-c", script}};
}

TEST(ProcessTest, ExitStatusesAndCapturedOutput) {
  RunResult r = RunProgram(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.error.ok()) << r.error.String();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  Process p;
  // exec puts sleep in the shell's place, so the signal ends sleep itself and no grandchild can be
  // left running.
  ASSERT_TRUE(p.Start(shell("exec sleep 30")).ok());
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Wait(50ms), Process::kRunning);
  EXPECT_EQ(p.Terminate(), 128 + SIGTERM);
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(RunProgram(shell("exec sleep 30"), 100ms).status, Process::kRunning);  // killed
}

TEST(ProcessTest, EnvironmentWorkingDirectoryAndOpenFileLimit) {
  ::setenv("SUPPORT_TEST_REPLACED", "old", 1);
  ::setenv("SUPPORT_TEST_REMOVED", "here", 1);
  TempDir dir;
  // ${NAME-unset} prints "unset" only for a variable that does not exist, which tells a removed
  // variable from an empty one. The two ulimit calls show the soft and the hard limit.
  ProcessOptions o = shell(
      "echo \"$SUPPORT_TEST_REPLACED|${SUPPORT_TEST_REMOVED-unset}|$SUPPORT_TEST_ADDED|$(pwd)|"
      "$(ulimit -n)|$(ulimit -Hn)\"");
  o.env = {"SUPPORT_TEST_REPLACED=new", "SUPPORT_TEST_REMOVED", "SUPPORT_TEST_ADDED=1"};
  o.workDir = dir.String();
  o.openFileLimit = 200;
  // Runs while the variables are set, since Start reads the environment. They are removed before
  // the first assertion, so a failure cannot leak them into other tests.
  RunResult r = RunProgram(o);
  ::unsetenv("SUPPORT_TEST_REPLACED");
  ::unsetenv("SUPPORT_TEST_REMOVED");
  ASSERT_TRUE(r.error.ok()) << r.error.String();
  // canonical resolves symbolic links in the temporary path, as pwd reports the directory the
  // shell really entered.
  EXPECT_EQ(r.out, "new|unset|1|" + fs::canonical(dir.Path()).string() + "|200|200\n") << r.err;
}

TEST(ProcessTest, StartFailuresAreReportedAndNothingRuns) {
  Process p;
  // The path has a "/", so FindProgram lets it through and the error comes back from the child's
  // execve.
  util::Error missing = p.Start({.program = "/nonexistent/program"});
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.String().find("/nonexistent/program"), std::string::npos) << missing.String();
  EXPECT_FALSE(p.Running());
  // The same Process can start again because the failed child was reaped. chdir fails before
  // execve, so `true` is never executed.
  util::Error noDir = p.Start({.program = "true", .workDir = "/nonexistent/dir"});
  EXPECT_NE(noDir.String().find("working directory"), std::string::npos) << noDir.String();
  EXPECT_TRUE(FindProgram("no-such-program-anywhere").empty());
  EXPECT_EQ(FindProgram("sh").back(), 'h');
}

TEST(ProcessTest, WaitsForALineAndForAPort) {
  Process p;
  ASSERT_TRUE(
      p.Start(shell("echo starting; sleep 0.2; echo 'listening on 127.0.0.1:1'; sleep 30")).ok());
  EXPECT_EQ(p.WaitForLine("listening on"), "listening on 127.0.0.1:1");
  // An empty text is found in any line, so this returns the first one and shows that the search
  // begins again at the top.
  EXPECT_EQ(p.WaitForLine(""), "starting");
  EXPECT_FALSE(p.WaitForLine("never printed", 100ms));

  // A child that ends stops the wait at once, with the lines it wrote before ending still found.
  Process quick;
  ASSERT_TRUE(quick.Start(shell("printf 'last\\n'")).ok());
  EXPECT_EQ(quick.WaitForLine("last", 10s), "last");
  // Both waits below have 10 s limits, so finishing within 5 s proves that the child's end stopped
  // them early.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick.WaitForLine("never printed", 10s));
  EXPECT_FALSE(quick.WaitForPort(FreePort(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The listener belongs to the test itself; p only has to be a child that is still running. Port
  // 0 lets the system choose, and getsockname reads the choice.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept call is needed: the kernel completes connections into the backlog, which is enough
  // for connect to succeed.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_TRUE(p.WaitForPort(ntohs(addr.sin_port), 1s));
  ::close(fd);
  // With the listener closed connections are refused, and p still sleeps, so it is the time limit
  // that ends this wait.
  EXPECT_FALSE(p.WaitForPort(ntohs(addr.sin_port), 100ms));
}

TEST(TempDirTest, RemovedWithItsContentUnlessKept) {
  fs::path gone, kept;
  {
    TempDir d("support-test");
    gone = d.Path();
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(gone.filename().string().rfind("support-test-", 0), 0u);
    fs::create_directories(d / "locked" / "inner");
    std::ofstream(d / "locked" / "inner" / "f") << "x";
    // Without access to "locked" its content cannot be listed or deleted by an ordinary user, so
    // the removal has to cope with that.
    fs::permissions(d / "locked", fs::perms::none);  // a test may take access away
    TempDir k;
    kept = k.Path();
    k.Keep();
  }
  EXPECT_FALSE(fs::exists(gone));
  // The kept directory outlived its TempDir. Adopting it below hands it to a new owner, whose end
  // removes it and leaves nothing behind.
  ASSERT_TRUE(fs::is_directory(kept));
  { TempDir again = TempDir::Adopt(kept); }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(FakeClockTest, SetTimesAreSeenThroughEveryHandedOutClock) {
  FakeClock clock;
  // Handed out before any time is set, so the later readings show that it follows changes to the
  // original clock.
  std::shared_ptr<const util::Clock> shared = clock.Shared();
  auto now = [&] { return shared->Now(); };
  clock.SetLocal(7, 45);
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  // Converting back to local time keeps the check independent of the machine's time zone.
  std::tm local{};
  ::localtime_r(&t, &local);
  EXPECT_EQ(local.tm_hour, 7);
  EXPECT_EQ(local.tm_min, 45);
  EXPECT_EQ(local.tm_mday, FakeClock::kDay);
  // One hour after 7:45 is 8:45 on the same day.
  clock.Set(clock.Now() + std::chrono::hours(1));
  EXPECT_EQ(now(), LocalTime(FakeClock::kYear, FakeClock::kMonth, FakeClock::kDay, 8, 45));
}

}  // namespace
}  // namespace syncagent::testsupport
