// The metrics text read back by a strict parser of the Prometheus text exposition format, with
// values that change as a folder's passes and transfers are reported.
#include "api/metrics.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/fake_clock.h"

namespace syncagent::api {
namespace {

// name{labels} -> value. Fails the test on any line that is not a well-formed HELP, TYPE or
// sample line, on a sample without a TYPE before it, on a family declared twice, and on a
// repeated series.
std::map<std::string, double> parseStrict(const std::string& text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex type(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|summary|histogram|untyped))");
  // Group 1 is the name, group 2 the whole label block with its braces, and group 5 the value.
  // Label values must be quoted, with quotes and backslashes escaped. regex_match needs the entire
  // line to fit, so even a trailing space is an error.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")(,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*\})? (-?[0-9.eE+-]+|NaN|\+Inf|-Inf))");
  std::map<std::string, double> out;
  std::set<std::string> families;
  std::string current;
  std::istringstream in(text);
  std::string line;
  // Checked separately, because getline returns a last line without a newline just like any other.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the text ends with a newline";
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      // Remembers each declared family, and makes this one the family that the following samples
      // have to belong to.
      EXPECT_TRUE(families.insert(m[1]).second) << "declared twice: " << line;
      current = m[1];
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      // Reported as a non-fatal failure, since gtest's fatal assertions cannot be used in a
      // function that returns a value. Parsing goes on with the next line.
      ADD_FAILURE() << "not a metrics line: " << line;
      continue;
    }
    std::string name = m[1];
    // A summary's samples carry the family name plus "_sum" or "_count", so
    // "syncagent_pass_duration_seconds_sum" belongs to "syncagent_pass_duration_seconds".
    EXPECT_TRUE(name == current || name == current + "_sum" || name == current + "_count")
        << "sample outside its family: " << line;
    // The key keeps the labels exactly as written, so tests look a series up by its full text,
    // label order included.
    std::string series = name + m[2].str();
    EXPECT_FALSE(out.count(series)) << "repeated: " << line;
    out[series] = std::stod(m[5]);
  }
  return out;
}

core::Event status(const std::string& root, int64_t id, core::FolderStatus s) {
  core::FolderInfo info;
  info.FolderId = id;
  info.LocalRootPath = root;
  info.FolderStatus = s;
  return core::NewFolderStatusEvent(root, info);
}

// Each row carries the same recognisable path, which lets the test search the rendered text for it
// afterwards.
core::Event logRow(model::EventType t, bool ok) {
  model::AutoBackupLog row;
  row.EventType = t;
  row.EventState = ok;
  row.Path = "secret/name.txt";
  return core::NewSyncLogEvent(row);
}

TEST(MetricsTest, ValuesFollowTheFolderAndNoNameBecomesALabel) {
  testsupport::FakeClock clock;
  Metrics m(clock.Shared());
  MetricsSnapshot snap;
  // Rendered before any event: at() throws for a missing series, so this also shows that the
  // counters are present at zero from the start.
  auto before = parseStrict(m.Render(snap));
  EXPECT_EQ(before.at(R"(syncagent_passes_total{result="ok"})"), 0);
  EXPECT_EQ(before.at("syncagent_logged_in"), 0);

  // The first pass runs from this Scanning to the Listening below, with the clock moved 3 seconds
  // in between, and counts as "ok".
  m.Observe(status("/home/u/Secret Folder", 7, core::FolderStatus::Scanning));
  clock.Set(clock.Now() + std::chrono::seconds(3));
  m.Observe(logRow(model::EventTypeUpload, true));
  m.Observe(logRow(model::EventTypeDownload, true));
  m.Observe(logRow(model::EventTypeDownload, true));
  // The failed row must raise the error count for its kind and leave the synced files alone, which
  // stay at one up and two down.
  m.Observe(logRow(model::EventTypeDelete, false));
  m.Observe(status("/home/u/Secret Folder", 7, core::FolderStatus::Listening));
  m.Observe(status("/home/u/Secret Folder", 7, core::FolderStatus::Scanning));
  // Stopping in the middle of a scan ends the second pass as "interrupted". The clock has not
  // moved since it began, so it adds 0 seconds: the duration sum stays 3 while the count becomes
  // 2.
  m.Observe(status("/home/u/Secret Folder", 7, core::FolderStatus::Stopped));
  // A finished transfer has its own counter, so the upload total stays at 1 from the log row and
  // is not raised again.
  core::TaskEventDetail done;
  done.Direction = model::Direction::Up;
  done.Stage = core::TaskStage::Finish;
  m.Observe(core::NewTransferEvent(done));

  // The remaining values come from the snapshot handed to Render, not from observed events: log-in
  // state, folders by status, held deletions, bytes, queue and limits. The test fills in what the
  // server would otherwise supply.
  snap.loggedIn = true;
  snap.folders.resize(2);
  snap.folders[0].FolderStatus = core::FolderStatus::Listening;
  snap.folders[1].FolderStatus = core::FolderStatus::Stopped;
  snap.folders[1].HeldRemoteDeletes = 510;
  snap.uploadedBytes = 1234;
  snap.queuedTasks = 5;
  snap.uploadLimit = 524288;
  std::string text = m.Render(snap);
  auto after = parseStrict(text);
  // Series expected to be 0, such as the "scanning" folders, are listed too, because they must be
  // rendered even when nothing falls under them. The last-pass time equals the clock's present
  // value, as the clock stopped moving when the successful pass ended, and its label is the folder
  // id 7.
  struct Want {
    const char* series;
    double value;
  } wants[] = {
      {"syncagent_logged_in", 1},
      {R"(syncagent_folders{status="listening"})", 1},
      {R"(syncagent_folders{status="stopped"})", 1},
      {R"(syncagent_folders{status="scanning"})", 0},
      {R"(syncagent_held_deletions{side="remote"})", 510},
      {R"(syncagent_held_deletions{side="local"})", 0},
      {R"(syncagent_files_synced_total{direction="up"})", 1},
      {R"(syncagent_files_synced_total{direction="down"})", 2},
      {R"(syncagent_transfers_finished_total{direction="up"})", 1},
      {R"(syncagent_transferred_bytes_total{direction="up"})", 1234},
      {R"(syncagent_passes_total{result="ok"})", 1},
      {R"(syncagent_passes_total{result="interrupted"})", 1},
      {"syncagent_pass_duration_seconds_sum", 3},
      {"syncagent_pass_duration_seconds_count", 2},
      {R"(syncagent_errors_total{kind="delete"})", 1},
      {R"(syncagent_errors_total{kind="upload"})", 0},
      {"syncagent_transfer_queue_tasks", 5},
      {R"(syncagent_speed_limit_bytes_per_second{direction="up"})", 524288},
      {R"(syncagent_last_successful_pass_timestamp_seconds{folder_id="7"})",
       double(std::chrono::system_clock::to_time_t(clock.Now()))},
  };
  for (const Want& w : wants) {
    // Checked before at(), so a missing series fails with its name and the full text instead of an
    // exception.
    ASSERT_TRUE(after.count(w.series)) << w.series << "\n" << text;
    EXPECT_EQ(after.at(w.series), w.value) << w.series;
  }
  // The folder's path and the file's name were both in the events, so finding either here would
  // mean that a user's names reach whoever collects the metrics.
  EXPECT_EQ(text.find("Secret"), std::string::npos);
  EXPECT_EQ(text.find("name.txt"), std::string::npos);
}

TEST(MetricsTest, TheStrictParserRefusesMalformedText) {
  // The parser itself must catch what a scraper would refuse.
  for (const char* bad :
       {"# TYPE a counter\na{x=\"1\"} \n", "# TYPE a counter\nb 1\n",
        "# TYPE a counter\na{x=1} 2\n", "# TYPE a counter\n# TYPE a gauge\na 1\n"}) {
    SCOPED_TRACE(bad);
    // The macro demands exactly one non-fatal failure, so each text breaks a single rule: a
    // trailing space, a sample outside its family, an unquoted label value, a family declared
    // twice. All end in a newline, or that check would add a second failure.
    EXPECT_NONFATAL_FAILURE(parseStrict(bad), "");
  }
}

}  // namespace
}  // namespace syncagent::api
