// Two-way passes through a failing service, one fault rule per row: server errors, cut request and
// answer bodies and slow answers on every kind of request a pass makes. Each row starts from the
// same synced folder and the same changes on both sides; the passes must end with exactly the
// tree a fault-free service gives, nothing lost, nothing duplicated (no conflict copies), nothing
// blacklisted, and then stay quiet.
#include <filesystem>

#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

struct FaultCase {
  std::string name;
  testsupport::FaultRule rule;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

testsupport::FaultRule rule(const char* method, const char* path, int64_t count) {
  testsupport::FaultRule r;
  r.method = method;
  r.path = path;
  r.count = count;
  return r;
}
testsupport::FaultRule status(const char* path, int code, bool envelope = true) {
  auto r = rule("", path, 2);
  r.status = code;
  r.envelope = envelope;
  r.code = code * 1000 + 1;
  r.message = "injected";
  return r;
}
testsupport::FaultRule cutRequest(const char* path, int64_t after) {
  auto r = rule("", path, 2);
  r.cutRequestAfter = after;
  return r;
}
testsupport::FaultRule cutResponse(const char* path, int64_t after) {
  auto r = rule("", path, 2);
  r.cutResponseAfter = after;
  return r;
}
testsupport::FaultRule slow(const char* path, int64_t ms) {
  auto r = rule("", path, 2);
  r.delayMs = ms;
  return r;
}

class FaultTest : public TwoWayRig, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, PassesConvergeToTheFaultFreeResult) {
  // Contents unique to the row, so that no upload is settled by content already stored.
  const std::string tag = GetParam().name;
  const std::string big1 = tag + std::string(70000, 'n'), big2 = tag + std::string(70000, 'g');
  WriteLocal("a.txt", "a");
  WriteLocal("m.txt", "m");
  WriteLocal("d/b.txt", "b");
  RPut("r.txt", "r");
  RPut("e/f.txt", "f");
  Converge(Everything());
  ExpectInSync();
  ASSERT_FALSE(HasFailure());

  EditLocal("a.txt", "a, edited here " + tag);
  WriteLocal("d/new.txt", big1);
  RemoveLocal("d/b.txt");
  MoveLocal("m.txt", "d/m2.txt");
  MkdirLocal("n");
  RPut("e/f.txt", "f, edited there " + tag);
  RPut("e/g.txt", big2);
  RMove("r.txt", "", "r2.txt");
  ASSERT_TRUE(emu_->AddFault(GetParam().rule).ok());
  Converge(
      {model::NewPath("a.txt"), model::NewPath("d"), model::NewPath("n"), model::NewPath("m.txt")},
      8);
  EXPECT_EQ(emu_->Admin("/_emulator/state").Content()["Faults"].size(), 0u)
      << "the passes met every injected fault";
  ASSERT_TRUE(emu_->ClearFaults().ok());

  Tree want = {{"a.txt", {false, "a, edited here " + tag}},
               {"d", {true, ""}},
               {"d/m2.txt", {false, "m"}},
               {"d/new.txt", {false, big1}},
               {"e", {true, ""}},
               {"e/f.txt", {false, "f, edited there " + tag}},
               {"e/g.txt", {false, big2}},
               {"n", {true, ""}},
               {"r2.txt", {false, "r"}}};
  Converge({});  // the folder's later passes, now without the fault
  EXPECT_EQ(LocalTree(), want) << History();
  ExpectInSync();
  EXPECT_EQ(Blacklisted(), std::vector<std::string>{});
  ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    TwoWay, FaultTest,
    ::testing::Values(FaultCase{"UploadServerError", status("/upload/file", 503, false)},
                      FaultCase{"UploadCutRequest", cutRequest("/upload/file", 1000)},
                      FaultCase{"UploadCutAnswer", cutResponse("/upload/file", 10)},
                      FaultCase{"UploadSlow", slow("/upload/file", 1500)},
                      FaultCase{"FlashServerError", status("/upload/flash", 500)},
                      FaultCase{"DownloadServerError", status("/download/file", 500, false)},
                      FaultCase{"DownloadCutAnswer", cutResponse("/download/file", 5000)},
                      FaultCase{"DownloadSlow", slow("/download/file", 1500)},
                      FaultCase{"MoveServerError", status("/file/move", 500)},
                      FaultCase{"DeleteServerError", status("/file/delete", 500)},
                      FaultCase{"MkdirServerError", status("/file/create-folder", 500)},
                      FaultCase{"MetadataServerError", status("/file/metadata", 500)},
                      FaultCase{"ListServerError", status("/file/list", 502, false)},
                      FaultCase{"ListCutAnswer", cutResponse("/file/list", 20)}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Content damaged in the service's storage (it keeps its digests there): the passes write
// neither the new file nor the update, leave no temporary file, and bring both once the stored
// bytes are right again.
class DamagedContentTest : public TwoWayRig {
 protected:
  std::vector<std::string> TemporaryFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(localRoot())) {
      std::string name = e.path().filename().string();
      if (name.find(".__download__") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

TEST_F(DamagedContentTest, ADownloadNotMatchingTheServicesDigestIsNeverWritten) {
  WriteLocal("u.txt", "before");
  Converge(Everything());
  ExpectInSync();
  const std::string edited = "edited there " + std::string(5000, 'e');
  const std::string fresh = std::string(200000, 'n') + "new";
  RPut("u.txt", edited);
  RPut("d/n.bin", fresh);
  TamperRemote("u.txt");
  TamperRemote("d/n.bin");
  Pass(Everything());
  SyncPass({});
  EXPECT_EQ(LocalTree(), (Tree{{"d", {true, ""}}, {"u.txt", {false, "before"}}}));
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});

  TamperRemote("u.txt");  // the stored bytes are right again
  TamperRemote("d/n.bin");
  Converge(Everything());
  EXPECT_EQ(LocalTree(),
            (Tree{{"d", {true, ""}}, {"d/n.bin", {false, fresh}}, {"u.txt", {false, edited}}}))
      << History();
  ExpectInSync();
  EXPECT_EQ(Blacklisted(), std::vector<std::string>{});
  ExpectQuiet();
}

}  // namespace
}  // namespace syncagent::sync
