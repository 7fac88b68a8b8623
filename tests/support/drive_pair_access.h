// What a test fixture holding a drive pair (inside its rig) exposes to its test bodies: the pair's
// parts under the names the bodies use and its shaping and reading helpers, forwarded. A fixture
// takes it as a base after the base holding the rig (`RigHolder`), so the rig exists first.
// Threads: as DrivePair.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/drive_pair.h"

namespace syncagent::testsupport {

// Holds a rig; a fixture's first base, so that later bases may refer to the rig.
template <class Rig>
struct RigHolder {
  // The rig sits in a base because bases are built before members, in declaration order: as an
  // ordinary fixture member it would not yet exist when DrivePairAccess takes its reference.
  Rig rig;
};

// Helpers hand their calls to the pair, and the protected fields are references to the pair's own
// fields, so a test body reads and changes the same state as the pair does. The pair must outlive
// this object.
class DrivePairAccess {
 public:
  using Tree = testsupport::Tree;
  using Entry = testsupport::TreeEntry;

 protected:
  // This only binds references, so it may run before the pair is opened: emu_ reads null until
  // Open assigns pair.emu, and then shows the emulator without any rebinding.
  explicit DrivePairAccess(DrivePair& pair)
      : emu_(pair.emu),
        api_(pair.api),
        topId_(pair.topId),
        remoteIds_(pair.remoteIds),
        tmp_(pair.tmp),
        remoteRoot(pair.remoteRoot),
        localFs(pair.localFs),
        remoteFs(pair.remoteFs),
        faultyLocal(pair.faultyLocal),
        faultyRemote(pair.faultyRemote),
        pair_(pair) {}

  std::filesystem::path localRoot() const { return pair_.LocalRoot(); }
  std::filesystem::path localPath(const std::string& rel) const { return pair_.LocalPath(rel); }

  void WriteLocal(const std::string& rel, const std::string& content,
                  std::optional<int64_t> mtime = std::nullopt) {
    pair_.WriteLocal(rel, content, mtime);
  }
  void SetLocalTime(const std::string& rel, int64_t unix) { pair_.SetLocalTime(rel, unix); }
  void SetLocalMtime(const std::string& rel, int64_t unix) { pair_.SetLocalTime(rel, unix); }
  void MkdirLocal(const std::string& rel) { pair_.MkdirLocal(rel); }
  // The new time is the file's present one plus 100 seconds, so 1600000000 becomes 1600000100; a
  // missing file counts as 1600000000.
  void EditLocal(const std::string& rel, const std::string& content) {
    pair_.EditLocal(rel, content);
  }
  void RemoveLocal(const std::string& rel) { pair_.RemoveLocal(rel); }
  void MoveLocal(const std::string& from, const std::string& to) { pair_.MoveLocal(from, to); }

  // Cached ids answer first, so a cached folder that a pass has deleted still yields its old id,
  // where RMkdir would look again. A failed creation returns -1 and caches it.
  int64_t MkdirRemote(const std::string& rel) { return pair_.MkdirRemote(rel); }
  model::RemoteFileInfo PutRemote(const std::string& rel, const std::string& content) {
    return pair_.PutRemote(rel, content);
  }
  util::Result<model::RemoteFileInfo> RemoteInfo(const std::string& rel) {
    return pair_.RemoteInfo(rel);
  }
  int64_t RemoteId(const std::string& rel) { return pair_.RemoteId(rel); }
  int64_t RemoteIdOrRoot(const std::string& rel) { return pair_.RemoteIdOrRoot(rel); }
  void TamperRemote(const std::string& rel) { pair_.TamperRemote(rel); }
  // A missing source is a fatal failure, but that leaves only the pair's helper: the test body
  // runs on unless it checks HasFatalFailure.
  void MoveRemote(const std::string& rel, const std::string& toParent, const std::string& name) {
    pair_.MoveRemote(rel, toParent, name);
  }
  void RemoveRemote(const std::string& rel) { pair_.RemoveRemote(rel); }
  // The result is 0 when the answer carries no entry, unlike the -1 of RemoteId; an mtime of 0 or
  // less is not sent.
  int64_t AdminEntry(const std::string& parentRel, const std::string& name, int fileType = 0,
                     const std::string& content = "x", int64_t mtime = 0) {
    return pair_.AdminEntry(parentRel, name, fileType, content, mtime);
  }
  model::RemoteFileInfo RPut(const std::string& rel, const std::string& content) {
    return pair_.RPut(rel, content);
  }
  void RMkdir(const std::string& rel) { pair_.RMkdir(rel); }
  void RRemove(const std::string& rel) { pair_.RRemove(rel); }
  void RMove(const std::string& rel, const std::string& toParent, const std::string& name) {
    pair_.RMove(rel, toParent, name);
  }

  void Both(const std::string& rel, const std::string& content) { pair_.Both(rel, content); }
  void BothDir(const std::string& rel) { pair_.BothDir(rel); }
  void Build(const Tree& tree, DrivePair::Side side) { pair_.Build(tree, side); }
  Tree LocalTree() { return pair_.LocalTree(); }
  // Reading the tree downloads the files it lists, so with counters running it adds to
  // Downloads(); take the counts before comparing trees.
  Tree RemoteTree() { return pair_.RemoteTree(); }
  std::string LocalContent(const std::string& rel) { return pair_.LocalContent(rel); }
  std::string RemoteContent(const std::string& rel) { return pair_.RemoteContent(rel); }
  // Call it before the requests to be counted. Deletes() stays 0 with this alone, as only
  // CountRequests adds the deletion rule.
  void CountTransfers() { pair_.CountTransfers(); }
  int64_t Transfers() { return pair_.Transfers(); }
  void CountRequests() { pair_.CountRequests(); }
  int64_t Uploads() { return pair_.Uploads(); }
  int64_t Downloads() { return pair_.Downloads(); }
  int64_t Deletes() { return pair_.Deletes(); }

  Emulator*& emu_;
  std::shared_ptr<sdk::APIv3>& api_;
  int64_t& topId_;
  std::map<std::string, int64_t>& remoteIds_;
  TempDir& tmp_;
  model::RemotePath& remoteRoot;
  std::shared_ptr<fs::LocalFs>& localFs;
  std::shared_ptr<fs::RemoteFs>& remoteFs;
  std::shared_ptr<FaultyLocalFs>& faultyLocal;
  std::shared_ptr<FaultyRemoteFs>& faultyRemote;

 private:
  DrivePair& pair_;
};

}  // namespace syncagent::testsupport
