// Grouping of one directory's names across its listings (sides: the local disk, the service, the
// journal) by util::NameKey: without regard to letter case, and with composed and decomposed
// (NFC and NFD) spellings as one. What becomes of case twins: names on one side that differ only
// in letter case or form ("a.txt" and "A.txt" on the local disk). The service keeps one spelling
// of a name, so a twin must never be copied over its twin, downloaded beside it, or deleted
// because its spelling was not found: twins that are not kept are reported with one note, the
// same for every engine.
//
// Two rules:
// - exact spelling (two-way folders): a group in which some side holds two spellings pairs by
//   spelling (equal in NFC), and a spelling missing on one of the required sides is reported.
//   When no spelling is on every required side and the twins are all on one of them, one is
//   kept all the same, so that new twins are not all left out: the one the reference side (the
//   journal) holds, else the first in byte order, paired with the other required side's only
//   member if there is one;
// - keep one (copy folders): on each side one member of a group is kept, the one spelled as on
//   the reference side (the journal), else the first in byte order; the others are reported,
//   except on the reference side itself, whose extra members are stale rows and are dropped.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace syncagent::core {

// The note reported for a twin that is left alone.
extern const char kCaseTwinNote[];  // "存在只有大小写不同的同名文件,不同步"

enum class TwinRule { kExactSpelling, kKeepOne };

struct TwinPolicy {
  TwinRule rule = TwinRule::kExactSpelling;
  // kExactSpelling: the sides a spelling of a twin group must be present on to be kept.
  std::vector<size_t> required;
  // The side whose spelling is kept first (kKeepOne: by the other sides; kExactSpelling: when
  // no spelling is on every required side).
  size_t reference = 0;
};

// One name of the directory after grouping.
struct NamePick {
  std::string name;          // the spelling of the first side (in side order) that holds it
  std::vector<int> members;  // per side: the index of its entry in that side's names, or -1
  std::string note;          // not empty: a twin left alone, reported with this note
};

// The picks of `sides` (the names of each side), in byte order of their names.
std::vector<NamePick> GroupCaseTwins(const std::vector<std::vector<std::string>>& sides,
                                     const TwinPolicy& policy);

}  // namespace syncagent::core
