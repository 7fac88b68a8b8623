/*
 * Drives the logging module from outside: the tests set options by name, write lines through
 * Logger, then read back the log file and the captured standard error text. The logging settings
 * are shared by the whole process, so the fixture resets them before and after a test. Most tests
 * call MarkParsed before they log, because until then lines go to standard error and no file is
 * created. A new log file opens with four header lines, so the first message is at index 4.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"
#include "util/read_file.h"

namespace syncagent::util {
namespace {

namespace fs = std::filesystem;

// getline yields no extra empty entry for a final newline, so the size of the result is the number
// of lines written, and empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Gives a test a fresh directory and a sink that collects standard error text. MarkParsed is left
// to the test, so that it can set options first or log before parsing.
class LogTest : public ::testing::Test {
 protected:
  // The reset comes first because it would otherwise undo the settings below. The program name
  // decides the file name, here logtest.log.
  void SetUp() override {
    logging::ResetForTest();
    logging::SetProgramName("logtest");
    logging::SetStderrSinkForTest([this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      stderr_ += s;
    });
    ASSERT_TRUE(logging::SetOption("log_dir", dir_.string()).ok());
  }
  // The sink captures this, so it has to be removed before the fixture's fields are destroyed.
  void TearDown() override {
    logging::ResetForTest();
    logging::SetStderrSinkForTest(nullptr);
  }
  // Flushes first, so that lines still held in a buffer are in the file when it is read. A file
  // that cannot be read counts as empty text.
  std::string FileText() {
    logging::Flush();
    return ReadFile(dir_ / "logtest.log").value_or("");
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return stderr_;
  }

  // Must stay above dir_, whose initializer calls temp_.Path(); fields are initialized in the
  // order of declaration.
  testsupport::TempDir temp_{"logtest"};
  const fs::path dir_ = temp_.Path();
  // Guards stderr_, which the sink appends to and Stderr() copies out under the same lock.
  std::mutex mu_;
  std::string stderr_;
};

TEST_F(LogTest, LineLayoutAndFileHeader) {
  logging::MarkParsed();
  Logger("executor").Errorf("boom %v", 7);
  Logger("API").Infoln("two", 2);
  auto lines = Lines(FileText());
  // Four header lines and two messages.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(Log file created at: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
      << lines[0];
  // The pattern allows no dot, so a machine name with its domain would fail here.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Running on machine: [^.]+)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Binary: Built with \S+ \S+ for \S+/\S+)")))
      << lines[2];
  EXPECT_EQ(lines[3], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  // After the severity letter come month and day, the time with microseconds, and a thread id
  // padded with spaces to seven characters. The source file appears without its directory.
  std::regex line(
      R"(E\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} log_test\.cpp:\d+\] \[ERROR\] executor -- boom 7)");
  EXPECT_TRUE(std::regex_match(lines[4], line)) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("I")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with("] [INFO] API -- two 2")) << lines[5];
  // Errors reach standard error by default; info lines do not.
  EXPECT_NE(Stderr().find("executor -- boom 7\n"), std::string::npos);
  EXPECT_EQ(Stderr().find("two 2"), std::string::npos);
}

TEST_F(LogTest, ScopedLinesNameTheScopeAfterTheName) {
  // Raises the global level so that the V(2) line below is written; at the default level it would
  // be dropped.
  ASSERT_TRUE(logging::SetOption("v", "2").ok());
  logging::MarkParsed();
  const Logger plain("MergeEngine");
  const Logger scoped = plain.WithScope("/home/u/Docs");
  scoped.Errorf("boom %v", 7);
  scoped.V(2).Debugf("deeper");        // the verbosity form keeps the scope
  plain.Infof("unscoped");             // the logger it came from is unchanged
  plain.WithScope("").Infof("empty");  // an empty scope writes no brackets
  auto lines = Lines(FileText());
  ASSERT_EQ(lines.size(), 8u);
  std::regex line(R"(E\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} log_test\.cpp:\d+\] )"
                  R"(\[ERROR\] MergeEngine -- \[/home/u/Docs\] boom 7)");
  EXPECT_TRUE(std::regex_match(lines[4], line)) << lines[4];
  // Debugf on a verbosity logger is written with the INFO label.
  EXPECT_TRUE(lines[5].ends_with("] [INFO] MergeEngine -- [/home/u/Docs] deeper")) << lines[5];
  EXPECT_TRUE(lines[6].ends_with("] [INFO] MergeEngine -- unscoped")) << lines[6];
  EXPECT_TRUE(lines[7].ends_with("] [INFO] MergeEngine -- empty")) << lines[7];
  EXPECT_NE(Stderr().find("MergeEngine -- [/home/u/Docs] boom 7\n"), std::string::npos);
}

TEST_F(LogTest, LoggingBeforeParseGoesToStderrOnly) {
  Logger("early").Infof("hello");
  EXPECT_NE(Stderr().find("ERROR: logging before flag.Parse: I"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "logtest.log"));
}

TEST_F(LogTest, StderrThresholdAndToStderr) {
  ASSERT_TRUE(logging::SetOption("stderrthreshold", "warning").ok());
  logging::MarkParsed();
  Logger log("t");
  log.Infof("info-line");
  log.Warningf("warn-line");
  log.Errorf("error-line");
  std::string err = Stderr();
  EXPECT_EQ(err.find("info-line"), std::string::npos);
  EXPECT_NE(err.find("[WARNING] t -- warn-line"), std::string::npos);
  EXPECT_NE(err.find("[ERROR] t -- error-line"), std::string::npos);
  std::string file = FileText();
  EXPECT_NE(file.find("info-line"), std::string::npos);
  EXPECT_NE(file.find("warn-line"), std::string::npos);

  // The threshold also takes a number: 0 lets info lines through. The change applies at once,
  // although MarkParsed has already run.
  ASSERT_TRUE(logging::SetOption("stderrthreshold", "0").ok());
  log.Infof("info-two");
  EXPECT_NE(Stderr().find("info-two"), std::string::npos);

  // With this option lines go to standard error instead of the file. FileText() still returns the
  // earlier lines, so only the new one must be absent.
  ASSERT_TRUE(logging::SetOption("logtostderr", "true").ok());
  log.Infof("only-stderr");
  EXPECT_NE(Stderr().find("only-stderr"), std::string::npos);
  EXPECT_EQ(FileText().find("only-stderr"), std::string::npos);
}

TEST_F(LogTest, VerbosityAndVmodule) {
  logging::MarkParsed();
  Logger log("folder");
  log.Debugf("level-zero");  // an ordinary logger's debug lines are always written
  log.V(2).Debugf("hidden-v2");
  // The pattern is matched against the source file's name without its extension: ? stands for the
  // s in log_test. Level 2 then admits V(2) but not V(3), and other=5 does not apply to this file.
  ASSERT_TRUE(logging::SetOption("vmodule", "other=5,log_te?t=2").ok());
  log.V(2).Debugf("shown-v2");
  log.V(3).Debugf("hidden-v3");
  // An empty value clears the per-file levels, so the V(3) line below can pass only through the
  // global level.
  ASSERT_TRUE(logging::SetOption("vmodule", "").ok());
  ASSERT_TRUE(logging::SetOption("v", "3").ok());
  log.V(3).Debugf("global-v3");
  std::string file = FileText();
  EXPECT_NE(file.find("level-zero"), std::string::npos);
  EXPECT_EQ(file.find("hidden-v2"), std::string::npos);
  EXPECT_NE(file.find("shown-v2"), std::string::npos);
  EXPECT_EQ(file.find("hidden-v3"), std::string::npos);
  EXPECT_NE(file.find("global-v3"), std::string::npos);
}

TEST_F(LogTest, BadOptionValuesAreRefused) {
  struct Case {
    std::string name, value, message;
  };
  const std::vector<Case> cases = {
      {"vmodule", "folder", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "folder=x", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "=2", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "a=1=2", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "folder=-1", "negative value for vmodule level"},
      {"log_backtrace_at", "folder:12", "syntax error: expect file.cpp:234"},
      {"log_backtrace_at", "folder.cpp", "syntax error: expect file.cpp:234"},
      {"log_backtrace_at", "folder.cpp:x", "syntax error: expect file.cpp:234"},
      {"stderrthreshold", "loud", "parse error"},
      {"v", "many", "parse error"},
      {"logtostderr", "maybe", "parse error"},
  };
  for (const auto& c : cases) {
    Error err = logging::SetOption(c.name, c.value);
    EXPECT_EQ(err.Message(), c.message) << c.name << "=" << c.value;
  }
  EXPECT_TRUE(logging::SetOption("log_backtrace_at", "folder.cpp:12").ok());
  // An empty item between commas is skipped, and level 0 is accepted where -1 is refused.
  EXPECT_TRUE(logging::SetOption("vmodule", "a=0,,b=1").ok());
}

TEST_F(LogTest, BacktraceAtTheNamedLine) {
  logging::MarkParsed();
  Logger log("t");
  // The traced call must stay exactly two lines below this one. A line added between them, even a
  // comment, would make the option name the wrong line.
  int line = __LINE__ + 2;
  ASSERT_TRUE(logging::SetOption("log_backtrace_at", "log_test.cpp:" + std::to_string(line)).ok());
  log.Infof("traced");
  log.Infof("plain");
  auto lines = Lines(FileText());
  auto traced = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.ends_with("traced"); });
  ASSERT_NE(traced, lines.end());
  ASSERT_NE(traced + 1, lines.end());
  EXPECT_TRUE((traced + 1)->starts_with("  ")) << *(traced + 1);  // stack frames follow
}

TEST_F(LogTest, RotatesToNumberedFiles) {
  logging::MarkParsed();
  logging::SetMaxSizeForTest(4096);
  Logger log("rot");
  std::string filler(200, 'x');
  // The filler alone is 60 * 200 = 12000 bytes. With files kept under 4096 bytes that needs at
  // least three of them, so both numbered files must exist.
  for (int i = 0; i < 60; ++i) log.Infof("%v %v", i, filler);
  logging::Flush();
  ASSERT_TRUE(fs::exists(dir_ / "logtest.log.1"));
  ASSERT_TRUE(fs::exists(dir_ / "logtest.log.2"));
  for (const char* name : {"logtest.log", "logtest.log.1", "logtest.log.2"}) {
    std::string text = ReadFile(dir_ / name).value_or("");
    EXPECT_TRUE(text.starts_with("Log file created at: ")) << name;
    EXPECT_LT(text.size(), 4096u) << name;
  }
  // Older lines move outwards: .2 holds older lines than .1, which holds older than the current.
  auto firstNumber = [&](const char* name) {
    std::string text = ReadFile(dir_ / name).value_or("");
    size_t at = text.find("rot -- ");
    // The 7 skips the characters of "rot -- ", and stoi stops at the space before the filler. A
    // file without such a line gives -1.
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 7));
  };
  EXPECT_LT(firstNumber("logtest.log.2"), firstNumber("logtest.log.1"));
  EXPECT_LT(firstNumber("logtest.log.1"), firstNumber("logtest.log"));
  EXPECT_NE(ReadFile(dir_ / "logtest.log").value_or("").find("rot -- 59 "), std::string::npos);
}

TEST_F(LogTest, UnwritableLogDirFallsBackToTempDir) {
  fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells
  // whether the variable was set, which decides between restoring and unsetting it.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  // Setting a directory that does not exist still succeeds; the fallback shows only once a line is
  // logged. TMPDIR is therefore changed before that.
  ASSERT_TRUE(logging::SetOption("log_dir", (dir_ / "missing" / "deeper").string()).ok());
  logging::MarkParsed();
  Logger("t").Infof("fallback");
  logging::Flush();
  EXPECT_EQ(logging::CurrentLogFileForTest(), (tmp / "logtest.log").string());
  EXPECT_NE(ReadFile(tmp / "logtest.log").value_or("").find("fallback"), std::string::npos);
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(LogDeathTest, AssertStopsWithStatus255) {
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ASSERT_TRUE(logging::SetOption("logtostderr", "true").ok());
        logging::MarkParsed();
        SYNCAGENT_ASSERT(1 + 1 == 3, "impossible status");
      },
      ::testing::ExitedWithCode(255), "断言出错: impossible status");
}

}  // namespace
}  // namespace syncagent::util
