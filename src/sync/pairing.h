// Pairing of one directory's three listings (local disk, service, journal) by name.
//
// Names are paired without regard to letter case, because the service keeps one spelling of a
// name. A name group in which one side holds two spellings ("a.txt" and "A.txt" on the local disk,
// or two remote names) pairs only by exact spelling, and only a spelling present on both the
// local disk and the service is synchronised; every other member of such a group is marked to be
// skipped and reported, so that a twin is never uploaded over its twin, downloaded beside it, or
// deleted because its spelling was not found.
// Thread-safety: pure function.
#pragma once

#include <string>
#include <vector>

#include "model/file_info.h"

namespace syncagent::sync {

// What is known about one name. The local and remote entries carry relative paths.
struct FileEntry {
  model::LocalFileInfo local;
  model::RemoteFileInfo remote;
  model::DbFileInfo db;
};

struct PairedName {
  std::string key;  // the first spelling seen: local, else journal, else remote
  FileEntry entry;
  // Not empty: a case twin left alone this pass, with the reason to note.
  std::string twinNote;
};

// The names, sorted by key. The journal records' names are their paths' last components.
std::vector<PairedName> PairNames(std::vector<model::LocalFileInfo> locals,
                                  std::vector<model::DbFileInfo> records,
                                  std::vector<model::RemoteFileInfo> remotes);

}  // namespace syncagent::sync
