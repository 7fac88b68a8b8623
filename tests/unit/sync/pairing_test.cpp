// Pairing of a directory's listings by name, letter-case twins, and the remote names the sync
// refuses to bring to the local disk.
#include "sync/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "core/case_twins.h"
#include "util/name_form.h"

namespace syncagent::sync {
namespace {

// Joins the local, journal and remote listings of one directory through PairNames and checks the
// key, the three sides and the twin note of the entries that come back. The helpers build a
// listing entry from a bare name, filling only the path and the filename, so the name alone
// decides the pairing. Fixed cases cover letter case, names taken from a path, twins and composed
// accents. The last test feeds random listings to both PairNames and core::GroupCaseTwins and
// expects the same answer.
model::LocalFileInfo local(const std::string& name) {
  model::LocalFileInfo l;
  l.Path = model::NewPath(name);
  l.Filename = name;
  return l;
}
model::RemoteFileInfo remote(const std::string& name) {
  model::RemoteFileInfo r;
  r.Path = model::NewPath(name);
  r.Filename = name;
  return r;
}
// The path lies under "dir/" while the filename stays bare, so the path as a whole differs from
// the name to pair by.
model::DbFileInfo record(const std::string& name) {
  model::DbFileInfo d;
  d.Path = model::NewPath("dir/" + name);
  d.Filename = name;
  return d;
}

TEST(Pairing, NamesPairWithoutRegardToCaseUnderTheFirstSpelling) {
  // Three spellings collapse into one entry: the key takes the local one, and each side keeps its
  // own Filename.
  auto out = PairNames({local("A.txt")}, {record("a.TXT")}, {remote("a.txt"), remote("b")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "A.txt");
  EXPECT_EQ(out[0].entry.local.Filename, "A.txt");
  EXPECT_EQ(out[0].entry.db.Filename, "a.TXT");
  EXPECT_EQ(out[0].entry.remote.Filename, "a.txt");
  EXPECT_TRUE(out[0].twinNote.empty());
  EXPECT_EQ(out[1].key, "b");
  EXPECT_FALSE(out[1].entry.local.IsValid());
  EXPECT_TRUE(out[1].entry.remote.IsValid());
}

TEST(Pairing, JournalNameComesFromThePathWhenTheRecordHasNone) {
  // Filename stays empty, so "Report.doc" can only come from the last part of the path. With no
  // local file, the journal's spelling becomes the key ahead of the remote "report.doc".
  model::DbFileInfo d;
  d.Path = model::NewPath("x/Report.doc");
  auto out = PairNames({}, {d}, {remote("report.doc")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "Report.doc");
  EXPECT_TRUE(out[0].entry.db.IsValid());
  EXPECT_TRUE(out[0].entry.remote.IsValid());
}

TEST(Pairing, LocalCaseTwinsPairOnlyByExactSpelling) {
  auto out = PairNames({local("a.txt"), local("A.txt")}, {record("a.txt")}, {remote("a.txt")});
  ASSERT_EQ(out.size(), 2u);
  const PairedName* exact = nullptr;
  const PairedName* twin = nullptr;
  // The conditional picks which pointer is assigned, so the check doesn't depend on the order of
  // the entries. The pointers refer into `out`, which must stay unchanged while they are used.
  for (const auto& p : out) (p.key == "a.txt" ? exact : twin) = &p;
  ASSERT_NE(exact, nullptr);
  ASSERT_NE(twin, nullptr);
  EXPECT_TRUE(exact->twinNote.empty());
  EXPECT_TRUE(exact->entry.remote.IsValid());
  EXPECT_TRUE(exact->entry.db.IsValid());
  // The other twin is neither uploaded over its twin nor treated as new: it is left alone.
  EXPECT_FALSE(twin->twinNote.empty());
  EXPECT_FALSE(twin->entry.remote.IsValid());
}

TEST(Pairing, RemoteCaseTwinsNeverOverwriteEachOther) {
  // Only "b.txt" has an exact match on all three sides. "B.txt" gets an entry of its own with a
  // note, rather than the local file or the record of its twin.
  auto out = PairNames({local("b.txt")}, {record("b.txt")}, {remote("B.txt"), remote("b.txt")});
  ASSERT_EQ(out.size(), 2u);
  for (const auto& p : out) {
    if (p.key == "b.txt") {
      EXPECT_TRUE(p.twinNote.empty());
      EXPECT_EQ(p.entry.remote.Filename, "b.txt");
    } else {
      EXPECT_EQ(p.key, "B.txt");
      EXPECT_FALSE(p.twinNote.empty());
      EXPECT_FALSE(p.entry.local.IsValid());
      EXPECT_FALSE(p.entry.db.IsValid());
    }
  }
}

TEST(Pairing, TwinsWithoutAnExactMatchKeepTheFirstInByteOrder) {
  // Neither local name is spelled "C.TXT". 'C' (0x43) sorts before 'c' (0x63), so "C.txt" gets the
  // remote file even though it is listed second.
  auto out = PairNames({local("c.txt"), local("C.txt")}, {}, {remote("C.TXT")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "C.txt");
  EXPECT_TRUE(out[0].twinNote.empty());
  EXPECT_EQ(out[0].entry.remote.Filename, "C.TXT");
  EXPECT_EQ(out[1].key, "c.txt");
  EXPECT_FALSE(out[1].twinNote.empty());
  EXPECT_FALSE(out[1].entry.remote.IsValid());
}

TEST(Pairing, ADecomposedLocalNamePairsWithTheComposedRemoteOne) {
  // The first spelling is "e" followed by the combining accent U+0301, the second the single
  // character U+00E9: different bytes for the same text.
  const std::string nfd = "Cafe\xcc\x81.txt", nfc = "Caf\xc3\xa9.txt";
  auto out = PairNames({local(nfd)}, {record(nfd)}, {remote(nfc)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, nfd);
  EXPECT_TRUE(out[0].twinNote.empty());
  EXPECT_EQ(out[0].entry.local.Filename, nfd);
  EXPECT_EQ(out[0].entry.db.Filename, nfd);
  EXPECT_EQ(out[0].entry.remote.Filename, nfc);
}

// Random directories (names in both letter cases, composed and decomposed, a name not UTF-8,
// names on one, two or three sides, twins on a side or none) pair as the twin grouping pairs
// them: the same keys in the same order, each entry where the grouping puts it, the same notes.
TEST(Pairing, RandomDirectoriesPairAsTheTwinGroupingDoes) {
  const std::vector<std::string> pool = {"a.txt",    "A.txt",       "a.TXT",        "b",
                                         "B",        "Caf\xc3\xa9", "Cafe\xcc\x81", "CAF\xc3\x89",
                                         "\xff\xfe", "z",           "\xc3\x84rger", "\xc3\xa4rger"};
  // The fixed seed repeats the same directories on each run, so the round number in a failure
  // message is enough to find the case again.
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; ++round) {
    // Mostly directories without twins (the quick path), some with (the grouping itself).
    const bool twins = rng() % 3 == 0;
    std::array<std::vector<std::string>, 3> names;
    for (auto& side : names) {
      std::set<std::string> keys;
      for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
        const std::string& n = pool[rng() % pool.size()];
        // An exact repeat is dropped even in rounds with twins; a side may therefore end up
        // shorter than the number drawn.
        if (std::find(side.begin(), side.end(), n) != side.end()) continue;
        // Without twins, a name is kept only if its key is new to this side: after "a.txt", a
        // drawn "A.txt" is skipped.
        if (!twins && !keys.insert(util::NameKey(n)).second) continue;
        side.push_back(n);
      }
    }
    std::vector<model::LocalFileInfo> locals;
    std::vector<model::DbFileInfo> records;
    std::vector<model::RemoteFileInfo> remotes;
    for (const auto& n : names[0]) locals.push_back(local(n));
    for (const auto& n : names[1]) records.push_back(record(n));
    for (const auto& n : names[2]) remotes.push_back(remote(n));
    const auto out = PairNames(locals, records, remotes);

    core::TwinPolicy policy{core::TwinRule::kExactSpelling, {0, 2}, 1};
    const auto picks = core::GroupCaseTwins({names[0], names[1], names[2]}, policy);
    // Stops here on a difference in size, since the loop below indexes `out` by the positions of
    // `picks`.
    ASSERT_EQ(out.size(), picks.size()) << round;
    for (size_t i = 0; i < picks.size(); ++i) {
      // m[side] is an index into names[side], in the order local, journal, remote. A negative one
      // means that side has no member, and its Filename must then be empty.
      const auto& m = picks[i].members;
      EXPECT_EQ(out[i].key, picks[i].name) << round;
      EXPECT_EQ(out[i].twinNote, picks[i].note) << round;
      EXPECT_EQ(out[i].entry.local.Filename, m[0] < 0 ? "" : names[0][m[0]]) << round;
      EXPECT_EQ(out[i].entry.db.Filename, m[1] < 0 ? "" : names[1][m[1]]) << round;
      EXPECT_EQ(out[i].entry.remote.Filename, m[2] < 0 ? "" : names[2][m[2]]) << round;
    }
  }
}

}  // namespace
}  // namespace syncagent::sync
