/*
 * Exercises the trash on real files in temporary directories: where a deleted entry ends up, what
 * its info file records, and when an entry is removed or kept instead. Tests build TrashSettings,
 * pass them to NewTrash, and then either call Put directly or go through DiscardLocalEntry, which
 * decides between trashing, removing and refusing. Results are checked on disk as well as in the
 * returned paths. The settings used here cover three places for a trash: the home trash, one at
 * the top of the file's mount, and one inside the folder passed as the second argument.
 */
#include "fs/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fs/own_files.h"
#include "support/temp_dir.h"
#include "util/read_file.h"

namespace syncagent::fs {
namespace {

namespace stdfs = std::filesystem;
using testsupport::TempDir;

// Creates missing parent directories first, so tests can name nested paths freely. The stream is a
// temporary, closed at the end of its statement, so the content is readable once this returns.
void writeFile(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failed read becomes a marker text, so it shows up as a mismatch in the comparison instead of
// ending the test.
std::string readAll(const stdfs::path& p) {
  auto r = util::ReadFile(p.string());
  return r.ok() ? *r : "<unreadable>";
}

// The keys of an info file, read strictly: the group header first, then key=value lines.
std::map<std::string, std::string> parseInfo(const std::string& text) {
  // Any malformed line, even a blank one, discards everything and gives an empty map. The split is
  // at the first '=', so a value may itself contain one.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "[Trash Info]") return {};
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) return {};
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A time and the text the info file gives it in the local time zone.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::from_time_t(1767225600 + 3 * 3600 + 4 * 60 + 5);
}
// Formats in local time, as the expected date depends on the zone of the machine running the test
// and cannot be a literal.
std::string localDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Turns the mount trash off and fixes the clock, so the outcome depends neither on the machine's
// mounts nor on the time of the run.
TrashSettings homeOnly(const stdfs::path& home) {
  TrashSettings s;
  s.homeTrash = home.string();
  s.mountTrash = false;
  s.now = fixedTime;
  return s;
}

TEST(TrashTest, FileGoesToTheHomeTrashWithAnInfoFileAndCanBeMovedBack) {
  TempDir dir;
  stdfs::path home = dir / "data/Trash";
  stdfs::path file = dir / "folder/sub/a b.txt";
  writeFile(file, "old content");
  auto trash = NewTrash(homeOnly(home));

  auto put = trash->Put(file.string(), (dir / "folder").string());
  ASSERT_TRUE(put.ok()) << put.error().String();
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(put->TrashPath, (home / "files/a b.txt").string());
  EXPECT_EQ(put->InfoPath, (home / "info/a b.txt.trashinfo").string());
  EXPECT_EQ(readAll(put->TrashPath), "old content");
  auto info = parseInfo(readAll(put->InfoPath));
  EXPECT_EQ(info["Path"], EscapeTrashPath(file.string()));
  EXPECT_EQ(info["DeletionDate"], localDate(fixedTime()));
  // The lookups above would insert missing keys as empty values, so this count is there to rule
  // out extra keys.
  EXPECT_EQ(info.size(), 2u);
  // The trash is private to the user.
  EXPECT_EQ(stdfs::status(home).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // Restoring is moving it back.
  stdfs::rename(put->TrashPath, file);
  EXPECT_EQ(readAll(file), "old content");
}

TEST(TrashTest, SameNamesGetFreeNamesAndRecentIsNewestFirst) {
  TempDir dir;
  auto settings = homeOnly(dir / "Trash");
  // One less than the number of files trashed below, so the oldest, from "x", must drop out of the
  // list.
  settings.recentLimit = 2;
  auto trash = NewTrash(settings);
  std::vector<std::string> trashed;
  for (const char* sub : {"x", "y", "z"}) {
    writeFile(dir / sub / "same.txt", sub);
    auto put = trash->Put((dir / sub / "same.txt").string(), dir.String());
    ASSERT_TRUE(put.ok()) << put.error().String();
    trashed.push_back(put->TrashPath);
  }
  // The number goes after the whole name, extension included: same.txt, then same.txt.2, then
  // same.txt.3.
  EXPECT_EQ(trashed, (std::vector<std::string>{(dir / "Trash/files/same.txt").string(),
                                               (dir / "Trash/files/same.txt.2").string(),
                                               (dir / "Trash/files/same.txt.3").string()}));
  EXPECT_EQ(readAll(trashed[1]), "y");
  EXPECT_TRUE(stdfs::exists(dir / "Trash/info/same.txt.3.trashinfo"));
  // The clock is fixed, so all three entries carry the same deletion date, and that date alone
  // cannot put them in order.
  auto recent = trash->Recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].OriginalPath, (dir / "z/same.txt").string());
  EXPECT_EQ(recent[1].OriginalPath, (dir / "y/same.txt").string());
}

TEST(TrashTest, WithoutAnotherTrashTheFolderKeepsItsOwn) {
  TempDir dir;
  TrashSettings s;
  s.mountTrash = false;
  auto trash = NewTrash(s);
  writeFile(dir / "f.txt", "x");
  auto put = trash->Put((dir / "f.txt").string(), dir.String());
  ASSERT_TRUE(put.ok()) << put.error().String();
  EXPECT_EQ(put->TrashPath, (dir / std::string(kTrashDirName) / "files/f.txt").string());
  // This trash lies inside the folder itself, so its directory name has to be recognised as one of
  // the program's own.
  EXPECT_TRUE(IsOwnFile(std::string(kTrashDirName)));
  EXPECT_FALSE(parseInfo(readAll(put->InfoPath)).empty());
}

// /dev/shm is a file system of its own on most machines: a home trash there is not used for a
// file in the temporary directory, and a file there goes to its mount's trash.
TEST(TrashTest, ATrashOnAnotherFileSystemIsPassedOver) {
  TempDir dir;
  struct stat a {
  }, b{};
  // The device numbers are compared last, because both stat calls must have succeeded before they
  // mean anything.
  if (::stat("/dev/shm", &b) != 0 || ::access("/dev/shm", W_OK) != 0 ||
      ::stat(dir.String().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  }
  TempDir shm("syncagent-trash-test", "/dev/shm");
  {
    // Home trash on /dev/shm, file in the temporary directory: a rename cannot cross file systems,
    // so the folder's own trash is expected.
    TrashSettings s = homeOnly(shm / "Trash");
    auto trash = NewTrash(s);
    writeFile(dir / "f.txt", "x");
    auto put = trash->Put((dir / "f.txt").string(), dir.String());
    ASSERT_TRUE(put.ok()) << put.error().String();
    EXPECT_EQ(put->TrashPath, (dir / std::string(kTrashDirName) / "files/f.txt").string());
  }
  {
    TrashSettings s = homeOnly(dir / "Trash");
    s.mountTrash = true;
    auto trash = NewTrash(s);
    // The mount's trash is shared with other runs and programs. A unique name avoids a numbered
    // suffix, which would break the exact path expected below.
    std::string name = "f-" + std::to_string(::getpid()) + "-" + shm.Path().filename().string();
    writeFile(shm / name, "y");
    auto put = trash->Put((shm / name).string(), shm.String());
    ASSERT_TRUE(put.ok()) << put.error().String();
    stdfs::path mount = "/dev/shm/.Trash-" + std::to_string(::getuid());
    EXPECT_EQ(put->TrashPath, (mount / "files" / name).string());
    EXPECT_EQ(readAll(put->TrashPath), "y");
    // This trash lies outside both temporary directories, so it is cleaned up by hand.
    // Subdirectories go before their parent, and the error code absorbs the refusal to remove a
    // directory that still holds other entries.
    std::error_code ec;
    stdfs::remove(put->TrashPath, ec);
    stdfs::remove(put->InfoPath, ec);
    for (const char* d : {"files", "info", ""}) stdfs::remove(mount / d, ec);  // when empty
  }
}

TEST(TrashTest, DiscardLocalEntry) {
  TempDir dir;
  // A regular file used as a parent directory: no trash can be created beneath it, which makes the
  // home trash unusable in the broken case.
  writeFile(dir / "not-a-dir", "");
  struct Case {
    const char* name;
    bool trashOn;
    bool brokenTrash;
    bool isDir;
    bool dirEmpty;
    bool ok;
    bool gone;
    bool inTrash;
  } cases[] = {
      {"trashed", true, false, false, false, true, true, true},
      {"trash turned off", false, false, false, false, true, true, false},
      {"trash unusable: kept", true, true, false, false, false, false, false},
      {"empty directory", true, false, true, true, true, true, false},
      {"directory with content: kept", true, false, true, false, false, false, false},
  };
  // Each case gets its own root, so an entry or trash left by one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("case", dir.Path());
    stdfs::path home = c.brokenTrash ? dir / "not-a-dir/Trash" : root / "Trash";
    auto trash = NewTrash(homeOnly(home));
    trash->SetEnabled(c.trashOn);
    stdfs::path entry = root / "entry";
    if (c.isDir) {
      stdfs::create_directories(entry);
      if (!c.dirEmpty) writeFile(entry / "inner", "keep");
    } else {
      writeFile(entry, "content");
    }
    // The broken trash has no fallback: the folder root is not given.
    util::Error err =
        DiscardLocalEntry(trash.get(), entry.string(), c.brokenTrash ? "" : root.String());
    EXPECT_EQ(err.ok(), c.ok) << err.String();
    // When the trash is on but unusable, the entry must stay: a failure to trash never turns into
    // a deletion.
    EXPECT_EQ(!stdfs::exists(entry), c.gone);
    // An empty directory is removed without passing through the trash. In the broken case the path
    // runs through a regular file, which counts as not existing, so this is false there too.
    EXPECT_EQ(stdfs::exists(home / "files/entry"), c.inTrash);
  }
  // No trash at all: removed.
  writeFile(dir / "plain", "x");
  EXPECT_TRUE(DiscardLocalEntry(nullptr, (dir / "plain").string(), dir.String()).ok());
  EXPECT_FALSE(stdfs::exists(dir / "plain"));
}

TEST(TrashTest, LinksAreTrashedThemselves) {
  TempDir dir;
  writeFile(dir / "target.txt", "t");
  stdfs::create_symlink(dir / "target.txt", dir / "link");
  auto trash = NewTrash(homeOnly(dir / "Trash"));
  ASSERT_TRUE(DiscardLocalEntry(trash.get(), (dir / "link").string(), dir.String()).ok());
  // is_symlink does not follow the link, so this shows that the link itself was moved and not a
  // copy of its target.
  EXPECT_TRUE(stdfs::is_symlink(dir / "Trash/files/link"));
  EXPECT_EQ(readAll(dir / "target.txt"), "t");
}

TEST(TrashTest, PathsAreEscaped) {
  // Escaping works byte by byte with upper-case hex, so the two-byte "\xc3\xbc" becomes %C3%BC.
  // Slashes stay as they are, '%' itself becomes %25 to keep the result unambiguous, and an
  // escaped newline cannot break the line-based info file.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/plain-name_1.txt~", "/home/u/plain-name_1.txt~"},
      {"/a b/c%d", "/a%20b/c%25d"},
      {"/\xc3\xbc\n", "/%C3%BC%0A"},
      {"/x#?&=+", "/x%23%3F%26%3D%2B"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeTrashPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace syncagent::fs
