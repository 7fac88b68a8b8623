// The pieces of the two-way engine's model test: the operation classes and their filter, a model of
// each side's tree (path → entry with a stable id), and the generator that picks random operations,
// carries them out on a drive pair (the local disk directly, the remote side through the pair's
// R* helpers, as another device would) and keeps the model and what the round's checks need: the
// readable operation list, the paths a directory watcher would report, the contents the user
// removed, the contents ever written, and the entries that were only moved.
// Threads: a generator belongs to the test's thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/folder_engine.h"
#include "support/drive_pair.h"

namespace syncagent::sync::modeltest {

// The operation classes; the names are those of SYNCAGENT_MODEL_OPS.
enum class OpClass {
  Create,    // a new file
  Mkdir,     // a new folder
  Edit,      // new content of another size, or of the same size with a later time
  EditMove,  // same size, time restored, then renamed (a rename candidate that looks unchanged)
  Replace,   // same size, time restored, written beside and renamed over it (a new inode)
  Delete,    // a file
  Rmtree,    // a folder with everything in it
  Rename,    // a file or folder renamed in its folder
  Move,      // a file or folder moved to another folder
  Onto,      // a file renamed onto another file's name (that file goes)
  Case,      // a file or folder renamed with only its first letter's case changed
  Type,      // a file becomes a folder with a file in it, or a folder a file
  Stealth,   // same size, same time, same inode: only when named (invisible to size/time/inode)
};
inline const std::vector<std::pair<OpClass, const char*>> kOpNames = {
    {OpClass::Create, "create"},      {OpClass::Mkdir, "mkdir"},     {OpClass::Edit, "edit"},
    {OpClass::EditMove, "edit_move"}, {OpClass::Replace, "replace"}, {OpClass::Delete, "delete"},
    {OpClass::Rmtree, "rmtree"},      {OpClass::Rename, "rename"},   {OpClass::Move, "move"},
    {OpClass::Onto, "onto"},          {OpClass::Case, "case"},       {OpClass::Type, "type"},
    {OpClass::Stealth, "stealth"},
};

// A comma-separated list of class names; "all" is every class but stealth. Unknown names fill
// `unknown`.
inline std::set<OpClass> ParseOps(const std::string& text, std::string* unknown) {
  std::set<OpClass> out;
  std::string name;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',') {
      if (text[i] != ' ') name += text[i];
      continue;
    }
    bool known = name.empty();
    for (const auto& [c, n] : kOpNames) {
      if (name == n || (name == "all" && c != OpClass::Stealth)) {
        out.insert(c);
        known = true;
      }
    }
    if (!known && unknown != nullptr) *unknown += (unknown->empty() ? "" : ",") + name;
    name.clear();
  }
  return out;
}
inline std::string OpsText(const std::set<OpClass>& ops) {
  std::string out;
  for (const auto& [c, n] : kOpNames) {
    if (ops.count(c)) out += (out.empty() ? "" : ",") + std::string(n);
  }
  return out;
}

enum class Side { Local, Remote };
inline const char* SideName(Side s) { return s == Side::Local ? "local" : "remote"; }

// One entry of a side's model: a stable id (the same on both sides for an entry both hold at the
// round's start), a folder or a file with its content.
struct Node {
  int64_t id = 0;
  bool dir = false;
  std::string content;
};
using SideTree = std::map<std::string, Node>;  // relative path → entry

inline std::string ParentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}
inline std::string NameOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}
inline std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}
inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// `a` equals `b` or one lies inside the other, letter case aside (the service ignores it).
inline bool Related(const std::string& a, const std::string& b) {
  std::string x = Lower(a), y = Lower(b);
  if (x.empty() || y.empty() || x == y) return true;
  return x.rfind(y + "/", 0) == 0 || y.rfind(x + "/", 0) == 0;
}

// What one operation did, for the round's checks and its failure message.
struct OpRecord {
  Side side;
  std::string text;  // "local move d/a.txt -> e/a.txt"
};

// An entry the round only moved, on one side.
struct MovedEntry {
  Side side;
  int64_t id;
  std::string from;  // its path at the round's start
};

class Generator {
 public:
  Generator(uint64_t seed, std::set<OpClass> ops, testsupport::DrivePair& drive)
      : seed_(seed), ops_(std::move(ops)), drive_(drive), rng_(seed) {}

  // A start: 6–15 files in up to three levels of folders, a few of them empty.
  testsupport::Tree StartTree() {
    testsupport::Tree tree;
    std::vector<std::string> dirs = {""};
    int folders = uniform(3, 6);
    for (int i = 0; i < folders; ++i) {
      std::string parent = dirs[uniform(0, static_cast<int>(dirs.size()) - 1)];
      if (std::count(parent.begin(), parent.end(), '/') >= 1) parent = ParentOf(parent);
      std::string name = freshName(tree, parent, true);
      dirs.push_back(Join(parent, name));
      tree[dirs.back()] = testsupport::TreeEntry{true, ""};
    }
    int files = uniform(6, 15);
    for (int i = 0; i < files; ++i) {
      // The last two folders stay empty.
      std::string parent = dirs[uniform(0, static_cast<int>(dirs.size()) - 3)];
      std::string name = freshName(tree, parent, false);
      tree[Join(parent, name)] = testsupport::TreeEntry{false, newContent(newSize())};
    }
    return tree;
  }

  // Takes both sides' trees as read at the round's start; entries at the same path share an id.
  void BeginRound(const SideTree& local, const SideTree& remote) {
    local_ = local;
    remote_ = remote;
    std::map<std::string, int64_t> ids;
    for (auto* t : {&local_, &remote_}) {
      for (auto& [p, n] : *t) {
        auto [it, added] = ids.emplace(p, nextId_);
        if (added) ++nextId_;
        n.id = it->second;
      }
    }
    start_[0] = local_;
    start_[1] = remote_;
    records_.clear();
    watched_.clear();
    removed_.clear();
    touched_[0].clear();
    touched_[1].clear();
    moved_[0].clear();
    moved_[1].clear();
    keptTime_.clear();
    opPaths_[0].clear();
    opPaths_[1].clear();
    std::filesystem::remove_all(drive_.tmp.Path() / "held");
    lastMovedFolder_[0].clear();
    lastMovedFolder_[1].clear();
  }

  // Carries out 1..maxOps random operations; false when no operation of the enabled classes
  // applies to the trees.
  bool RunOps(int maxOps) {
    int n = uniform(1, maxOps);
    int done = 0;
    for (int tries = 0; done < n && tries < 50 * n; ++tries) {
      Side side = uniform(0, 1) == 0 ? Side::Local : Side::Remote;
      if (runOne(side, pickClass(side))) ++done;
    }
    return done > 0;
  }

  const std::vector<OpRecord>& Records() const { return records_; }
  std::string OpList() const {
    std::string out;
    for (const auto& r : records_) out += "  " + r.text + "\n";
    return out;
  }
  const SideTree& Model(Side s) const { return s == Side::Local ? local_ : remote_; }
  const SideTree& Start(Side s) const { return start_[s == Side::Local ? 0 : 1]; }
  core::ChangedFiles Watched() const { return watched_; }
  const std::set<std::string>& Removed() const { return removed_; }
  // Every content deleted or overwritten by an operation of any round so far: a copy that a
  // reported name kept on the other side may go once the report is resolved.
  const std::set<std::string>& EverRemoved() const { return everRemoved_; }
  const std::set<std::string>& Written() const { return written_; }
  void NoteWritten(const std::string& c) { written_.insert(c); }

  // The entries only moved (possibly more than once) on one side, nothing else done to them on
  // that side, and nothing done on the other side to them, their folders, what they hold, or
  // what lay at the places they went to.
  std::vector<MovedEntry> OnlyMoved() const {
    std::vector<MovedEntry> out;
    for (int s = 0; s < 2; ++s) {
      Side side = s == 0 ? Side::Local : Side::Remote;
      for (int64_t id : moved_[s]) {
        if (touched_[s].count(id)) continue;
        std::string from = pathOf(start_[s], id), to = pathOf(Model(side), id);
        if (from.empty() || to.empty()) continue;
        bool clear = true;
        // The other side's paths are its own: a folder renamed on this side puts what the other
        // side made in it under another path here, so a name alike at the target also counts
        // (the move may meet it and keep both).
        for (const auto& q : opPaths_[1 - s]) {
          clear = clear && !Related(q, from) && !Related(q, to) && !nameOnPath(baseName(q), to);
        }
        if (clear) out.push_back({side, id, from});
      }
    }
    return out;
  }
  // `name` is one of the names along `path`, letter case aside.
  static bool nameOnPath(const std::string& name, const std::string& path) {
    std::string n = Lower(name), p = "/" + Lower(path) + "/";
    return p.find("/" + n + "/") != std::string::npos;
  }
  static std::string baseName(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  static std::string pathOf(const SideTree& t, int64_t id) {
    for (const auto& [p, n] : t) {
      if (n.id == id) return p;
    }
    return "";
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[uniform(0, static_cast<int>(v.size()) - 1)];
  }
  SideTree& tree(Side s) { return s == Side::Local ? local_ : remote_; }
  int idx(Side s) const { return s == Side::Local ? 0 : 1; }

  OpClass pickClass(Side side) {
    std::vector<OpClass> v(ops_.begin(), ops_.end());
    // Keep the tree small: past 30 entries, removals when they are enabled.
    if (tree(side).size() > 30) {
      std::vector<OpClass> shrink;
      for (OpClass c : v) {
        if (c == OpClass::Delete || c == OpClass::Rmtree) shrink.push_back(c);
      }
      if (!shrink.empty()) v = shrink;
    }
    return pick(v);
  }

  // Contents are unique and name their writer: "c<seed>-<n>." padded to `size`.
  std::string newContent(size_t size) {
    std::string c = "c" + std::to_string(seed_) + "-" + std::to_string(++contents_) + ".";
    if (c.size() < size) c += std::string(size - c.size(), '.');
    written_.insert(c);
    return c;
  }
  size_t newSize() { return static_cast<size_t>(uniform(40, 90)); }

  template <class TreeT>
  static bool hasName(const TreeT& t, const std::string& dir, const std::string& name) {
    for (const auto& [p, n] : t) {
      if (ParentOf(p) == dir && Lower(NameOf(p)) == Lower(name)) return true;
    }
    return false;
  }
  template <class TreeT>
  std::string freshName(const TreeT& t, const std::string& dir, bool folder) {
    static const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "m.txt",
                                                   "n.txt", "p.txt", "q.txt", "r.txt"};
    static const std::vector<std::string> folders = {"d", "e", "g", "h", "k", "u", "v"};
    for (int i = 0; i < 8; ++i) {
      std::string name = pick(folder ? folders : files);
      if (!hasName(t, dir, name)) return name;
    }
    std::string name = (folder ? "f" : "x") + std::to_string(++names_) + (folder ? "" : ".txt");
    return hasName(t, dir, name) ? freshName(t, dir, folder) : name;
  }
  std::vector<std::string> entries(Side s, int kind) const {  // 0 files, 1 folders, 2 both
    std::vector<std::string> out;
    for (const auto& [p, n] : Model(s)) {
      if (kind == 2 || n.dir == (kind == 1)) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> foldersWithRoot(Side s) const {
    std::vector<std::string> out = entries(s, 1);
    out.insert(out.begin(), "");
    return out;
  }

  void note(Side s, const std::string& text, std::initializer_list<std::string> paths) {
    records_.push_back({s, std::string(SideName(s)) + " " + text});
    for (const auto& p : paths) {
      opPaths_[idx(s)].push_back(p);
      if (s == Side::Local) watched_.insert(model::NewPath(p));
    }
  }
  void noteRemoved(const std::string& content) {
    removed_.insert(content);
    everRemoved_.insert(content);
  }
  // Removes `p` and everything under it from the model, noting the contents and ids as removed.
  void forget(Side s, const std::string& p) {
    auto& t = tree(s);
    for (auto it = t.begin(); it != t.end();) {
      if (it->first == p || it->first.rfind(p + "/", 0) == 0) {
        if (!it->second.dir) noteRemoved(it->second.content);
        touched_[idx(s)].insert(it->second.id);
        it = t.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Moves `from` and everything under it to `to` in the model.
  void relocate(Side s, const std::string& from, const std::string& to) {
    auto& t = tree(s);
    SideTree moved;
    for (auto it = t.begin(); it != t.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = t.erase(it);
      } else {
        ++it;
      }
    }
    t.merge(moved);
  }
  void addFile(Side s, const std::string& p, const std::string& content) {
    tree(s)[p] = Node{nextId_++, false, content};
    if (s == Side::Local) {
      drive_.WriteLocal(p, content);
    } else {
      drive_.RPut(p, content);
    }
  }
  void addFolder(Side s, const std::string& p) {
    tree(s)[p] = Node{nextId_++, true, ""};
    if (s == Side::Local) {
      drive_.MkdirLocal(p);
    } else {
      drive_.RMkdir(p);
    }
  }
  void removeEntry(Side s, const std::string& p) {
    forget(s, p);
    if (s == Side::Local) {
      drive_.RemoveLocal(p);
    } else {
      drive_.RRemove(p);
    }
  }
  void moveEntry(Side s, const std::string& from, const std::string& to) {
    relocate(s, from, to);
    if (s == Side::Local) {
      std::filesystem::rename(drive_.LocalPath(from), drive_.LocalPath(to));
    } else {
      drive_.RMove(from, ParentOf(to), NameOf(to));
    }
  }
  // Writes `content` into the local file `p` in place and gives it back its modification time.
  void writeKeepingTime(const std::string& path, const std::string& content,
                        const std::string& timeOf) {
    struct stat st {};
    ::lstat(drive_.LocalPath(timeOf).c_str(), &st);
    std::ofstream(drive_.LocalPath(path), std::ios::binary | std::ios::trunc) << content;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, drive_.LocalPath(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  bool runOne(Side s, OpClass c);
  bool opCreate(Side s, bool folder);
  bool opEdit(Side s, OpClass c);
  bool opDelete(Side s, bool folder);
  bool opRename(Side s, OpClass c);
  bool opOnto(Side s);
  bool opType(Side s);

  uint64_t seed_;
  std::set<OpClass> ops_;
  testsupport::DrivePair& drive_;
  std::mt19937_64 rng_;
  int64_t contents_ = 0;
  int64_t names_ = 0;
  int64_t held_ = 0;
  int64_t nextId_ = 1;
  SideTree local_, remote_;
  SideTree start_[2];
  std::vector<OpRecord> records_;
  core::ChangedFiles watched_;
  std::set<std::string> removed_;
  std::set<std::string> everRemoved_;
  std::set<std::string> written_;
  std::set<int64_t> touched_[2];
  std::set<int64_t> moved_[2];
  // Local files edited this round keeping size and time: moving one again (or editing so a file
  // already moved this round) could put it back at its old path, an edit nothing but the content
  // shows (the "stealth" class).
  std::set<int64_t> keptTime_;
  std::vector<std::string> opPaths_[2];
  std::string lastMovedFolder_[2];
};

inline bool Generator::runOne(Side s, OpClass c) {
  switch (c) {
    case OpClass::Create:
      return opCreate(s, false);
    case OpClass::Mkdir:
      return opCreate(s, true);
    case OpClass::Edit:
    case OpClass::EditMove:
    case OpClass::Replace:
    case OpClass::Stealth:
      return opEdit(s, c);
    case OpClass::Delete:
      return opDelete(s, false);
    case OpClass::Rmtree:
      return opDelete(s, true);
    case OpClass::Rename:
    case OpClass::Move:
    case OpClass::Case:
      return opRename(s, c);
    case OpClass::Onto:
      return opOnto(s);
    case OpClass::Type:
      return opType(s);
  }
  return false;
}

inline bool Generator::opCreate(Side s, bool folder) {
  std::string dir = pick(foldersWithRoot(s));
  std::string p = Join(dir, freshName(Model(s), dir, folder));
  if (folder) {
    addFolder(s, p);
  } else {
    addFile(s, p, newContent(newSize()));
  }
  note(s, std::string(folder ? "mkdir " : "create ") + p, {p});
  return true;
}

inline bool Generator::opEdit(Side s, OpClass c) {
  auto files = entries(s, 0);
  if (files.empty()) return false;
  std::string p = pick(files);
  Node& n = tree(s)[p];
  if (s == Side::Local && (c == OpClass::EditMove || c == OpClass::Stealth) &&
      (keptTime_.count(n.id) != 0 || moved_[idx(s)].count(n.id) != 0)) {
    return false;
  }
  bool sameSize = c != OpClass::Edit || uniform(0, 1) == 0;
  size_t size = n.content.size();
  if (!sameSize) {
    while (size == n.content.size()) size = newSize();
  }
  std::string content = newContent(size);
  noteRemoved(n.content);
  touched_[idx(s)].insert(n.id);
  n.content = content;
  if (s == Side::Remote) {
    // Another device writes the file anew; with edit_move it then renames it.
    drive_.RPut(p, content);
    if (c != OpClass::EditMove) {
      note(s, std::string(sameSize ? "edit (same size) " : "edit ") + p, {p});
      return true;
    }
  } else if (c == OpClass::Edit) {
    drive_.EditLocal(p, content);
    note(s, std::string(sameSize ? "edit (same size, later time) " : "edit ") + p, {p});
    return true;
  } else if (c == OpClass::Replace) {
    std::string tmp = Join(ParentOf(p), "~" + NameOf(p) + ".tmp");
    // The replaced file stays linked outside the folder until the next round, so that a second
    // replace in this round cannot get its inode back (same size, time and inode: unseeable).
    std::filesystem::create_directories(drive_.tmp.Path() / "held");
    std::filesystem::create_hard_link(drive_.LocalPath(p),
                                      drive_.tmp.Path() / "held" / std::to_string(++held_));
    drive_.WriteLocal(tmp, "");
    writeKeepingTime(tmp, content, p);
    std::filesystem::rename(drive_.LocalPath(tmp), drive_.LocalPath(p));
    note(s, "replace (same size and time, new inode) " + p, {p});
    return true;
  } else {
    writeKeepingTime(p, content, p);
    keptTime_.insert(n.id);
    if (c == OpClass::Stealth) {
      note(s, "edit in place (same size and time) " + p, {p});
      return true;
    }
  }
  std::string dir = ParentOf(p);
  std::string to = Join(dir, freshName(Model(s), dir, false));
  moveEntry(s, p, to);
  note(s,
       "edit (same size" + std::string(s == Side::Local ? " and time" : "") + ") + rename " + p +
           " -> " + to,
       {p, to});
  return true;
}

inline bool Generator::opDelete(Side s, bool folder) {
  auto v = entries(s, folder ? 1 : 0);
  if (v.empty()) return false;
  std::string p = pick(v);
  removeEntry(s, p);
  note(s, std::string(folder ? "delete tree " : "delete ") + p, {p});
  return true;
}

inline bool Generator::opRename(Side s, OpClass c) {
  auto v = entries(s, 2);
  if (v.empty()) return false;
  std::string p = pick(v);
  if (s == Side::Local && keptTime_.count(Model(s).at(p).id) != 0) return false;
  bool folder = Model(s).at(p).dir;
  std::string dir = ParentOf(p), name = NameOf(p), to;
  if (c == OpClass::Rename) {
    to = Join(dir, freshName(Model(s), dir, folder));
  } else if (c == OpClass::Case) {
    char first = name[0];
    name[0] = std::isupper(static_cast<unsigned char>(first))
                  ? static_cast<char>(std::tolower(static_cast<unsigned char>(first)))
                  : static_cast<char>(std::toupper(static_cast<unsigned char>(first)));
    if (name[0] == first) return false;
    to = Join(dir, name);
    // A case twin already holds the new spelling: a rename would replace it, which is another
    // operation (and not one this model keeps track of).
    if (Model(s).count(to) != 0) return false;
  } else {
    std::vector<std::string> targets;
    for (const auto& d : foldersWithRoot(s)) {
      if (d != dir && (d.empty() || !Related(d, p))) targets.push_back(d);
    }
    if (targets.empty()) return false;
    std::string target = pick(targets);
    // Half the time into the folder moved last on this side, if that is possible.
    const std::string& last = lastMovedFolder_[idx(s)];
    if (!last.empty() && std::count(targets.begin(), targets.end(), last) && uniform(0, 1) == 0) {
      target = last;
    }
    to = Join(target, hasName(Model(s), target, name) ? freshName(Model(s), target, folder) : name);
  }
  int64_t id = Model(s).at(p).id;
  moveEntry(s, p, to);
  moved_[idx(s)].insert(id);
  if (folder) lastMovedFolder_[idx(s)] = to;
  const char* verb = c == OpClass::Rename ? "rename "
                     : c == OpClass::Case ? "case rename "
                                          : "move ";
  note(s, verb + p + " -> " + to, {p, to});
  return true;
}

inline bool Generator::opOnto(Side s) {
  auto files = entries(s, 0);
  if (files.size() < 2) return false;
  std::string p = pick(files), t = pick(files);
  if (p == t) return false;
  int64_t id = Model(s).at(p).id;
  if (s == Side::Local && keptTime_.count(id) != 0) return false;
  if (s == Side::Local) {
    forget(s, t);
    relocate(s, p, t);
    std::filesystem::rename(drive_.LocalPath(p), drive_.LocalPath(t));  // replaces t
  } else {
    removeEntry(s, t);  // a device deletes the target, then moves
    moveEntry(s, p, t);
  }
  moved_[idx(s)].insert(id);
  note(s, "rename onto existing " + p + " -> " + t, {p, t});
  return true;
}

inline bool Generator::opType(Side s) {
  auto v = entries(s, 2);
  if (v.empty()) return false;
  std::string p = pick(v);
  bool wasFolder = Model(s).at(p).dir;
  removeEntry(s, p);
  if (wasFolder) {
    addFile(s, p, newContent(newSize()));
    note(s, "folder becomes file " + p, {p});
  } else {
    std::string child = Join(p, freshName(Model(s), p, false));
    tree(s)[p] = Node{nextId_++, true, ""};
    if (s == Side::Local) drive_.MkdirLocal(p);
    addFile(s, child, newContent(newSize()));
    note(s, "file becomes folder " + p + " (with " + NameOf(child) + ")", {p, child});
  }
  return true;
}

}  // namespace syncagent::sync::modeltest
