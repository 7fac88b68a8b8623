// Slash paths of the sync and transfer engines: `Path`, the remote `RemotePath`, the four-way
// `PathTuple` of a folder walk and the service's ancestry list `PathStack`.
//
// A `Path` holds one text with forward slashes. Paths inside a synchronised folder are relative to
// its root (no leading slash; the root itself is the empty path); absolute local paths carry a
// drive root such as "C:/". Comparison is case-sensitive unless an operation says otherwise.
//
// The root of a path is its first three bytes when the text is longer than three bytes and has ":"
// as second and "/" as third byte (a drive root); every other path has the empty root.
//
// All types here are plain values; every operation is pure. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace syncagent::model {

class Path;

// A normalised path: the text cleaned lexically with "/" as separator ("." components removed,
// "x/.." folded, repeated slashes collapsed, a trailing slash dropped; ".." at the start of a
// relative path is kept and "/.." becomes "/"), "." turned into the empty text, then every
// backslash replaced by "/" and every "//" by "/" in one left-to-right pass. Backslashes are not
// separators while cleaning, so "a\..\b" keeps its "..".
Path NewPath(std::string_view text);

class Path {
 public:
  Path() = default;

  bool IsEmpty() const { return text_.empty(); }
  // The text is exactly "/".
  bool IsRoot() const { return text_ == "/"; }
  // Length of the text in bytes.
  size_t Length() const { return text_.size(); }
  const std::string& String() const { return text_; }

  // Texts equal byte for byte.
  bool Equal(const Path& q) const { return text_ == q.text_; }
  // Texts equal after lower-casing both (ASCII, Latin-1, Latin Extended-A/B and Additional,
  // Greek, Cyrillic, Armenian and full-width Latin letters; other code points compare as they are),
  // composed and decomposed spellings alike (util::NameKey).
  bool EqualIgnoreCase(const Path& q) const;
  // StripSlash of both equal.
  bool EqualIgnoreEndSlash(const Path& q) const;
  // `q` lies strictly below this path, by whole components. The empty path is the parent of every
  // path, itself included; no other path is its own parent.
  bool IsParentOf(const Path& q) const;

  // One level up: "a/b/c" → "a/b", "a" and "/a" → "", "C:/x" → "C:" (NewPath of the drive root).
  Path Parent() const;
  // The last component.
  Path GetFileName() const;
  // The non-empty components, in order.
  std::vector<std::string> Components() const;
  // This path joined with `name` ("" elements ignored), normalised. A `name` of ".." climbs out
  // of this path: check names from outside with IsSafeName first.
  Path NewChild(std::string_view name) const;
  // This path and `q` joined: `q` empty gives this path, this path empty gives `q` unchanged.
  Path Append(const Path& q) const;
  // Trailing slashes removed, never cutting into the root; a path equal to NewPath of its root is
  // returned as it is.
  Path StripSlash() const;
  // Exactly one trailing slash; a path that is (NewPath of) its root, e.g. the empty path, gets
  // none.
  Path ForceEndWithSlash() const;
  // This path relative to `parent`, or the empty path when `parent` is neither a parent of it nor
  // equal to it.
  Path StripParentDir(const Path& parent) const;

  // Sort order: byte order, except that "/" sorts below every other byte and a prefix sorts first,
  // so a directory comes immediately before its descendants ("a", "a/b", "a.b"). Equal paths are
  // Less in both directions; use operator< (strict) for std::sort and ordered containers.
  bool Less(const Path& q) const;

  friend bool operator==(const Path& a, const Path& b) { return a.text_ == b.text_; }
  // Strict form of Less: a total order on texts.
  friend bool operator<(const Path& a, const Path& b) { return a.text_ != b.text_ && a.Less(b); }

 private:
  friend Path NewPath(std::string_view text);
  explicit Path(std::string text) : text_(std::move(text)) {}
  // The drive root ("C:/") or "".
  std::string_view root() const;

  std::string text_;
};

// A path on the service with its ids. It answers every Path operation on its path text; the ids
// are not part of its JSON form (the path string alone).
class RemotePath : public Path {
 public:
  RemotePath() = default;
  RemotePath(Path path, int64_t fileId, int64_t versionId = 0)
      : Path(std::move(path)), FileID(fileId), VersionID(versionId) {}

  const Path& AsPath() const { return *this; }
  // "RemotePath(id:%v,path:%v)".
  std::string String() const;

  friend bool operator==(const RemotePath& a, const RemotePath& b) = default;

  int64_t FileID = 0;
  int64_t VersionID = 0;
};

// The four paths of one entry during a folder walk.
struct PathTuple {
  model::Path OriginPath;        // the entry's path as the journal knows it
  model::Path LocalPath;         // where the entry is on the local disk
  model::RemotePath RemotePath;  // where the entry is on the service
  model::Path TargetPath;        // where the entry ends up after this run

  // The tuple of a child entry. Each side joins its own name, or `defaultName` when that name is
  // empty, to its own path, or to OriginPath when that path is empty. The remote ids of the child
  // are -1 (unknown until listed); TargetPath always joins `defaultName`.
  PathTuple NewChild(std::string_view localName, std::string_view dbName,
                     std::string_view remoteName, std::string_view defaultName) const;
};

// The service's integer kind of a path-stack entry; other values are ordinary path components.
enum PathFileType : int {
  PathFileTypeFile = 0,
  PathFileTypeDepart = 9,  // container: only its innermost occurrence is part of a path
  PathFileTypeUserGroup = 19,
  PathFileTypeReceivedFile = 24,
  PathFileTypeRoot = 29,  // container that is never part of a path
  PathFileTypeDirectory = 385,
};

// One ancestor of a remote file as the service reports it.
struct PathStackTuple {
  int64_t Id = 0;
  PathFileType FileType = PathFileTypeFile;
  std::string Name;

  friend bool operator==(const PathStackTuple&, const PathStackTuple&) = default;
};

// The ancestry of a remote file, outermost first.
class PathStack : public std::vector<PathStackTuple> {
 public:
  using std::vector<PathStackTuple>::vector;

  bool IsEmpty() const { return empty(); }
  // "/" + the names joined by "/", normalised, leaving out every kind-29 entry and every kind-9
  // entry outward of the innermost kind-9 one.
  model::Path Path() const;
};

// True when `name` is one path component that can be joined to a local directory without leaving
// it: not empty, not "." or "..", and free of "/", "\\" and NUL. Names that come from the service
// are checked with it before they become part of a local path.
bool IsSafeName(std::string_view name);

// JSON: a Path and a RemotePath are their path string; decoding normalises it with NewPath.
void to_json(nlohmann::json& j, const Path& p);
void from_json(const nlohmann::json& j, Path& p);
void to_json(nlohmann::json& j, const RemotePath& p);
void from_json(const nlohmann::json& j, RemotePath& p);
void to_json(nlohmann::json& j, const PathTuple& t);
void from_json(const nlohmann::json& j, PathTuple& t);
void to_json(nlohmann::json& j, const PathStackTuple& t);
void from_json(const nlohmann::json& j, PathStackTuple& t);
void to_json(nlohmann::json& j, const PathStack& s);
void from_json(const nlohmann::json& j, PathStack& s);

}  // namespace syncagent::model

template <>
struct std::hash<syncagent::model::Path> {
  size_t operator()(const syncagent::model::Path& p) const noexcept {
    return std::hash<std::string>()(p.String());
  }
};
