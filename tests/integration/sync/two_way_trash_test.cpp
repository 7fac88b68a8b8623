// The local files a two-way pass removes or replaces end up in the trash with a valid info file,
// and a file moved back from the trash is synced again as a new local file.
#include <filesystem>
#include <map>
#include <sstream>

#include "fs/trash.h"
#include "integration/sync/sync_rig.h"
#include "support/temp_dir.h"
#include "util/read_file.h"

namespace syncagent::sync {
namespace {

namespace stdfs = std::filesystem;

// Points the sync engine at a trash inside a temporary home directory, runs passes, and reads that
// directory straight from disk to see what they left there. The test bodies sync files, change the
// service's side, converge again and compare trashed() with the old contents. The fixture keeps
// the same trash object it gives to the engine, so a test can switch it off between passes.
class TwoWayTrashTest : public TwoWayRig {
 protected:
  void SetUp() override {
    TwoWayRig::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would go on with an unfinished rig.
    if (HasFatalFailure()) return;
    fs::TrashSettings s;
    s.homeTrash = (home_ / "Trash").string();
    s.mountTrash = false;
    trash_ = fs::NewTrash(s);
    TwoWayEngineSettings settings;
    settings.trash = trash_;
    rig.Restart(settings);
  }

  // The only entry in the trash: its content and its info file's keys.
  struct Trashed {
    std::string path, content;
    std::map<std::string, std::string> info;
  };
  // Entries come in directory order, which is unspecified, so callers look them up by name.
  std::vector<Trashed> trashed() {
    std::vector<Trashed> out;
    stdfs::path files = home_ / "Trash/files";
    if (!stdfs::exists(files)) return out;
    for (const auto& e : stdfs::directory_iterator(files)) {
      Trashed t{e.path().string(), read(e.path()), {}};
      std::istringstream in(
          read(home_ / "Trash/info" / (e.path().filename().string() + ".trashinfo")));
      std::string line;
      std::getline(in, line);
      // A missing info file reads as an empty string, so it fails here too.
      EXPECT_EQ(line, "[Trash Info]");
      while (std::getline(in, line)) {
        // Splits at the first '=' only: "Path=/a=b" gives the key "Path" and the value "/a=b".
        auto eq = line.find('=');
        if (eq != std::string::npos) t.info[line.substr(0, eq)] = line.substr(eq + 1);
      }
      out.push_back(t);
    }
    return out;
  }
  static std::string read(const stdfs::path& p) {
    auto r = util::ReadFile(p.string());
    return r.ok() ? *r : "";
  }

  testsupport::TempDir home_{"syncagent-home"};
  std::shared_ptr<fs::Trash> trash_;
};

TEST_F(TwoWayTrashTest, ARemoteDeletionAndAnOverwritingDownloadLeaveTheOldContentInTheTrash) {
  struct Case {
    const char* name;
    bool deleteRemotely;
  } cases[] = {{"deleted.txt", true}, {"updated.txt", false}};
  for (const Case& c : cases) WriteLocal(c.name, std::string("old ") + c.name);
  // Both files must be synced first, otherwise the service's changes would not count as a deletion
  // and an update.
  Converge(Everything());
  for (const Case& c : cases) {
    if (c.deleteRemotely) {
      RRemove(c.name);
    } else {
      RPut(c.name, "new content from the service");
    }
  }
  Converge(Everything());
  ExpectInSync();
  EXPECT_FALSE(stdfs::exists(localPath("deleted.txt")));
  EXPECT_EQ(LocalContent("updated.txt"), "new content from the service");

  auto items = trashed();
  ASSERT_EQ(items.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(items.begin(), items.end(), [&](const Trashed& t) {
      return stdfs::path(t.path).filename() == c.name;
    });
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->content, std::string("old ") + c.name);
    EXPECT_EQ(it->info["Path"], fs::EscapeTrashPath(localPath(c.name).string()));
    // The time itself varies from run to run, so only its length of 19 characters is compared.
    EXPECT_EQ(it->info["DeletionDate"].size(), std::string("2027-01-02T17:00:00").size());
  }
  EXPECT_EQ(trash_->Recent().size(), 2u);

  // Restoring the deleted file makes it a new local file, uploaded by the next pass.
  stdfs::rename(home_ / "Trash/files/deleted.txt", localPath("deleted.txt"));
  Converge(Everything());
  ExpectInSync();
  EXPECT_EQ(RemoteContent("deleted.txt"), "old deleted.txt");
  ExpectQuiet();
}

TEST_F(TwoWayTrashTest, ARemovedDirectoryKeepsItsFilesInTheTrashAndATurnedOffTrashKeepsNothing) {
  WriteLocal("d/a.txt", "a");
  WriteLocal("d/e/b.txt", "b");
  WriteLocal("plain.txt", "p");
  Converge(Everything());
  RRemove("d");
  Converge(Everything());
  EXPECT_FALSE(stdfs::exists(localPath("d")));
  // a.txt and b.txt are separate entries; d moved as a whole would give one.
  EXPECT_EQ(trashed().size(), 2u);

  trash_->SetEnabled(false);
  RRemove("plain.txt");
  Converge(Everything());
  EXPECT_FALSE(stdfs::exists(localPath("plain.txt")));
  EXPECT_EQ(trashed().size(), 2u);
  ExpectInSync();
}

}  // namespace
}  // namespace syncagent::sync
