/*
 * Starts a child with fork and execve and follows it to its end. Start gathers what the child
 * needs in a ChildPlan, forks, and blocks on a close-on-exec pipe: end of file is taken as a
 * successful exec, while a ChildFailure names the step that failed. Wait reaps the child and
 * records its status in exited_ and status_; the other waits, Terminate and the destructor rest on
 * that record. Captured output goes through files in the private directory, so it can be read
 * while the child still writes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace syncagent::testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the child reports through the status pipe when it cannot reach exec.
struct ChildFailure {
  int step;  // index into kSteps
  int err;   // errno
};
// The order must match the numbers given to childFail. A failed chdir sends step 1, which Start
// turns into "cannot enter the working directory for true: ...".
constexpr const char* kSteps[] = {"open its output", "enter the working directory",
                                  "set the open-file limit", "execute the program"};

// Everything the child needs, prepared before fork: after fork the child may only make
// async-signal-safe calls, so it must not allocate.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argStore, envStore;
  // These point into argStore and envStore, which must stay unchanged once the pointers are taken.
  std::vector<char*> argv, envp;
  std::string out, err;  // file paths; empty: inherit
  std::string workDir;
  std::optional<uint64_t> openFileLimit;
  // Taken before fork, so that the child can tell whether its parent has already gone.
  pid_t parent = 0;
};

// An empty path tells redirect to leave the stream as it is.
std::string outputPath(Output mode, const std::filesystem::path& captured) {
  switch (mode) {
    case Output::kCapture:
      return captured.string();
    case Output::kDiscard:
      return "/dev/null";
    case Output::kInherit:
      break;
  }
  return "";
}

// Drops the inherited entries named in `changes`, then appends the changes that have a "=", so a
// bare name only removes. With A=1 and B=2 inherited, the changes {"A=3", "B"} leave just A=3.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || nameOf(c) == nameOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// The closing null is how execve finds the end of the list. The strings are not copied, so they
// must outlive the result.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// errno is stored first, before write can change it. _exit skips the exit handlers and stream
// buffers copied from the test process, which must not run or be flushed twice.
[[noreturn]] void childFail(int pipeFd, int step) {
  ChildFailure f{step, errno};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

bool redirect(const std::string& path, int fd, int flags) {
  if (path.empty()) return true;
  int opened = ::open(path.c_str(), flags, 0600);
  if (opened < 0) return false;
  // If `fd` was closed before, open may return that very number. dup2 onto itself would leave
  // close-on-exec set, so the flag is cleared by hand here.
  if (opened == fd) return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
  if (::dup2(opened, fd) < 0) return false;
  ::close(opened);
  return true;
}

// Runs in the child between fork and exec; never returns.
[[noreturn]] void becomeChild(const ChildPlan& plan, int pipeFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent ended before prctl took effect
  // The signal mask survives fork and exec. If the starting thread had SIGTERM blocked, the child
  // would keep it blocked and Terminate would have to wait out its grace time.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);  // ignored ones survive exec
  // O_TRUNC empties the files of an earlier child when the same Process starts again.
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (!redirect("/dev/null", 0, O_RDONLY | O_CLOEXEC) || !redirect(plan.out, 1, writeFlags) ||
      !redirect(plan.err, 2, writeFlags)) {
    childFail(pipeFd, 0);
  }
  // dup2 cleared close-on-exec on 0-2 only; every other descriptor of the test stays behind.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  // This comes before execve, so a relative program path such as ./tool is looked up from the new
  // directory.
  if (!plan.workDir.empty() && ::chdir(plan.workDir.c_str()) != 0) childFail(pipeFd, 1);
  // Set after the output files are open, so a very low limit cannot make those opens fail.
  if (plan.openFileLimit) {
    rlimit lim{static_cast<rlim_t>(*plan.openFileLimit), static_cast<rlim_t>(*plan.openFileLimit)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) childFail(pipeFd, 2);
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only when execve failed, since a successful one does not return.
  childFail(pipeFd, 3);
}

// A file that does not exist, as when output was not captured, gives an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Exit status 3 gives 3, and an end by SIGTERM (15) gives 143. A child that itself exits with 143
// looks the same.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return Process::kLost;
}

}  // namespace

Process::Process() : dir_("syncagent-process") {}

// dir_ is destroyed after this body, so the child has ended before its output directory goes.
Process::~Process() {
  if (pid_ > 0 && !exited_) Kill();
}

util::Error Process::Start(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  ProcessOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  return Start(o);
}

util::Error Process::Start(const ProcessOptions& options) {
  // Running also reaps a child that has ended, so replacing pid_ below leaves no zombie behind.
  if (Running()) return util::Error("a child is still running");
  ChildPlan plan;
  plan.path = FindProgram(options.program);
  if (plan.path.empty()) return util::Error("program not found: " + options.program);
  plan.argStore.push_back(options.program);
  plan.argStore.insert(plan.argStore.end(), options.args.begin(), options.args.end());
  // Taken only once argStore is complete, because a later insertion could move the strings and
  // leave these pointers dangling.
  plan.argv = pointers(plan.argStore);
  plan.envStore = mergedEnvironment(options.env);
  plan.envp = pointers(plan.envStore);
  plan.out = outputPath(options.stdoutTo, Dir() / "stdout");
  plan.err = outputPath(options.stderrTo, Dir() / "stderr");
  plan.workDir = options.workDir;
  plan.openFileLimit = options.openFileLimit;
  plan.parent = ::getpid();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return util::Error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return util::Error(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::close(fds[0]);
    becomeChild(plan, fds[1]);
  }
  ::close(fds[1]);
  // Set before the pipe is read, so that Wait can reap the child if a step failed.
  pid_ = pid;
  exited_ = false;
  status_ = kRunning;
  ChildFailure failure{};
  ssize_t n;
  do {
    // Blocks until exec or a failure. The parent's copy of the write end had to be closed first,
    // or end of file would never come.
    n = ::read(fds[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n <= 0) return util::Error();  // exec closed the pipe: the program runs
  // Reaps the failed child, which exits right after its report, so that Running is false and Start
  // can be called again.
  Wait(kNoLimit);
  return util::Error(std::string("cannot ") + kSteps[failure.step] + " for " + options.program +
                     ": " + std::strerror(failure.err));
}

int Process::Wait(milliseconds timeout) {
  if (pid_ <= 0) return kRunning;
  if (exited_) return status_;
  const bool forever = timeout == kNoLimit;
  // Adding kNoLimit to the current time would overflow, so the endless wait gets its own deadline.
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // With WNOHANG the result is 0 while the child runs, and the loop asks again every 5 ms. A
    // zero timeout asks once.
    pid_t r = ::waitpid(pid_, &raw, forever ? 0 : WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exited_ = true;
      status_ = r == pid_ ? statusOf(raw) : kLost;
      return status_;
    }
    if (forever) continue;  // interrupted
    if (Clock::now() >= deadline) return kRunning;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// An ended child that has not been reaped keeps its pid, so the signal cannot reach an unrelated
// process that took over the number.
void Process::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// For a child already reaped no signal is sent and the stored status comes back. The last wait
// needs no limit because SIGKILL cannot be caught or ignored.
int Process::Terminate(milliseconds grace) {
  if (pid_ <= 0) return kRunning;
  if (grace.count() > 0) {
    Signal(SIGTERM);
    int status = Wait(grace);
    if (status != kRunning) return status;
  }
  Signal(SIGKILL);
  return Wait(kNoLimit);
}

// Each round reads the whole output again from its start, so lines printed before the call count
// and repeated calls can return the same line. A last line without its newline is passed over, as
// it may still be growing.
std::optional<std::string> Process::WaitForLine(std::string_view contains, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before reading, so that a line written just before the end is still found.
    bool ended = !Running();
    std::string out = Stdout();
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string_view line(out.data() + start, end - start);
      if (line.find(contains) != std::string_view::npos) return std::string(line);
    }
    if (ended || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// Each try uses a fresh socket and closes it at once, so a server sees a connection without data.
// Whoever listens on the port satisfies the wait, not just the child.
bool Process::WaitForPort(uint16_t port, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (accepted) return true;
    if (!Running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string Process::Stdout() const { return readFile(Dir() / "stdout"); }
std::string Process::Stderr() const { return readFile(Dir() / "stderr"); }

RunResult RunProgram(const ProcessOptions& options, milliseconds timeout) {
  Process p;
  RunResult r;
  r.error = p.Start(options);
  if (!r.error.ok()) return r;
  r.status = p.Wait(timeout);
  // r.status keeps kRunning, which tells the caller that the time limit passed. Output written
  // before the kill is still collected.
  if (r.status == Process::kRunning) p.Kill();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// A name with a "/" is returned unchecked, so a missing file shows up only when execve fails.
std::string FindProgram(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty $PATH element means the current directory: "/bin::/usr/bin" tries ./name second.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// The error-code forms keep a process that ends meanwhile from throwing; the count then stops
// where it is.
size_t TaskCount(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace syncagent::testsupport
