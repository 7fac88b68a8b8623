// The reconciliation tables, cell by cell: every local × remote change of a journalled name and
// every case of a name without a journal record, as the product decides them. Cells where both
// sides changed a file keep both copies unless the contents are equal.
#include "sync/decision_tables.h"

#include <gtest/gtest.h>

#include <set>

namespace syncagent::sync {
namespace {

struct Want {
  const char* L;
  const char* R;
  const char* instruction;
  const char* direction;
  Take take;
  // For cells that compare contents: the outcome when the contents are equal.
  const char* sameInstruction = nullptr;
  const char* sameDirection = nullptr;
  Take sameTake = Take::kNothing;
};

// The tables below name changes by their stored texts.
model::Instruction I(std::string_view text) { return model::ParseInstruction(text).value(); }
model::Direction D(std::string_view text) { return model::ParseDirection(text).value(); }

constexpr Take N = Take::kNothing, RM = Take::kRemote, ID = Take::kRemoteIdentity;

// Local change × remote change of a journalled name.
const Want kSynced[] = {
    {"none", "none", "none", "none", N},
    {"none", "delete", "delete", "down", N},
    {"none", "update", "update", "down", RM},
    {"none", "change-type", "change-type", "down", RM},
    {"none", "update-metadata", "update-metadata", "up", RM},
    {"delete", "none", "delete", "up", N},
    {"delete", "update", "new", "down", RM},
    {"delete", "change-type", "new", "down", RM},
    {"delete", "update-metadata", "new", "down", RM},
    {"update", "none", "update", "up", N},
    // A local edit over a remote delete is uploaded again, never lost.
    {"update", "delete", "update", "up", N},
    // Both edited: keep both, unless both now hold the same content.
    {"update", "update", "conflict", "down", RM, "update-metadata", "up", RM},
    {"update", "change-type", "conflict", "down", RM},
    {"update", "update-metadata", "update", "up", ID},
    {"change-type", "none", "change-type", "up", N},
    {"change-type", "delete", "change-type", "up", N},
    {"change-type", "update", "conflict", "down", RM},
    {"change-type", "change-type", "conflict", "down", RM, "update-metadata", "up", ID},
    {"change-type", "update-metadata", "conflict", "down", RM},
    {"update-metadata", "none", "update-metadata", "up", N},
    {"update-metadata", "delete", "delete", "down", N},
    {"update-metadata", "update", "update", "down", RM},
    {"update-metadata", "change-type", "change-type", "down", RM},
    {"update-metadata", "update-metadata", "update-metadata", "up", RM},
};

TEST(DecisionTables, JournalledNameEveryCell) {
  for (const Want& w : kSynced) {
    SCOPED_TRACE(std::string(w.L) + " x " + w.R);
    auto differ = DecideSynced(I(w.L), I(w.R), false);
    ASSERT_TRUE(differ.has_value());
    EXPECT_EQ(differ->instruction, I(w.instruction));
    EXPECT_EQ(differ->direction, D(w.direction));
    EXPECT_EQ(differ->take, w.take);
    EXPECT_FALSE(differ->forget);
    auto same = DecideSynced(I(w.L), I(w.R), true);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->instruction, I(w.sameInstruction ? w.sameInstruction : w.instruction));
    EXPECT_EQ(same->direction, D(w.sameDirection ? w.sameDirection : w.direction));
    EXPECT_EQ(same->take, w.sameInstruction ? w.sameTake : w.take);
  }
}

TEST(DecisionTables, DeletedOnBothSidesForgetsTheRecord) {
  auto o = DecideSynced(I("delete"), I("delete"), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->forget);
}

TEST(DecisionTables, TablesAreCompleteAndOutsideValuesAreRefused) {
  const std::set<std::string> side = {"none", "delete", "update", "change-type", "update-metadata"};
  EXPECT_EQ(SyncedMergeTable().size(), side.size() * side.size());
  for (const auto& l : side) {
    for (const auto& r : side) EXPECT_NE(FindSyncedCell(I(l), I(r)), nullptr) << l << " x " << r;
  }
  EXPECT_FALSE(DecideSynced(I("rename"), I("none"), false).has_value());
  EXPECT_FALSE(DecideSynced(I("none"), I("new"), false).has_value());
  EXPECT_EQ(UnsyncedMergeTable().size(), 9u);
  EXPECT_EQ(FindUnsyncedCell(I("delete"), I("none")), nullptr);
}

TEST(DecisionTables, NameWithoutRecord) {
  struct Case {
    const char* L;
    const char* R;
    UnsyncedAction action;
  } cases[] = {
      {"none", "none", UnsyncedAction::kImpossible},
      {"none", "new", UnsyncedAction::kNewDown},
      {"none", "rename", UnsyncedAction::kRenameDown},
      {"new", "none", UnsyncedAction::kNewUp},
      {"new", "new", UnsyncedAction::kBothPresent},
      {"new", "rename", UnsyncedAction::kBothPresent},
      {"rename", "none", UnsyncedAction::kRenameUp},
      // A local move onto a name the service already holds: decided as both present.
      {"rename", "new", UnsyncedAction::kBothPresent},
      {"rename", "rename", UnsyncedAction::kBothPresent},
  };
  for (const auto& c : cases) {
    const UnsyncedCell* cell = FindUnsyncedCell(I(c.L), I(c.R));
    ASSERT_NE(cell, nullptr) << c.L << " x " << c.R;
    EXPECT_EQ(cell->action, c.action) << c.L << " x " << c.R;
  }
}

TEST(DecisionTables, BothPresentWithoutRecordKeepsBothUnlessEqual) {
  struct Case {
    bool sameType, isDir, sameContent;
    const char* instruction;
    const char* direction;
    Take take;
  } cases[] = {
      {true, true, false, "update-metadata", "up", ID},  // two directories
      {true, false, true, "update-metadata", "up", ID},  // two equal files
      {true, false, false, "conflict", "down", RM},      // two different files: keep both
      {false, false, false, "conflict", "down", RM},     // a file and a directory
      {false, true, true, "conflict", "down", RM},
  };
  for (const auto& c : cases) {
    MergeOutcome o = BothPresent(c.sameType, c.isDir, c.sameContent);
    EXPECT_EQ(o.instruction, I(c.instruction));
    EXPECT_EQ(o.direction, D(c.direction));
    EXPECT_EQ(o.take, c.take);
  }
}

TEST(DecisionTables, ApplyTakesTheNamedFieldGroups) {
  model::RemoteFileInfo remote;
  remote.FileType = model::FileTypeFile;
  remote.ModTime = 50;
  remote.FileID = 7;
  remote.ParentFileID = 3;
  remote.VersionID = 9;
  remote.Size = 123;
  remote.Hash = model::Hash("sha1", "abc");

  model::FileSyncItem identity;
  identity.Size = 5;
  identity.Hash = model::Hash("sha1", "local");
  Apply(identity, {I("update"), D("up"), Take::kRemoteIdentity}, remote);
  EXPECT_EQ(identity.FileID, 7);
  EXPECT_EQ(identity.ParentFileID, 3);
  EXPECT_EQ(identity.VersionID, 9);
  EXPECT_EQ(identity.RemoteModTime, 50);
  EXPECT_EQ(identity.Size, 5);  // the content stays the local one
  EXPECT_EQ(identity.Hash.Digest(), "local");

  model::FileSyncItem all = identity;
  Apply(all, {I("update"), D("down"), Take::kRemote}, remote);
  EXPECT_EQ(all.Size, 123);
  EXPECT_EQ(all.Hash.Digest(), "abc");
  EXPECT_EQ(all.Instruction, model::Instruction::Update);
  EXPECT_EQ(all.Direction, model::Direction::Down);
}

}  // namespace
}  // namespace syncagent::sync
