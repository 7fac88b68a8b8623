/*
 * Cleans slash paths and compares, joins and cuts them on their text alone, without looking at the
 * disk. Text enters through NewPath, which runs the cleaning only when isClean finds something to
 * do; JSON decoding takes the same way. Since backslashes become slashes only after cleaning, a
 * stored text can still hold a ".." component or end in a slash. So StripSlash, IsParentOf and
 * StripParentDir have a short route for texts that isPlain accepts and normalise others first;
 * both routes must agree.
 */
#include "model/path.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/json_fields.h"
#include "util/format.h"
#include "util/name_form.h"

namespace syncagent::model {
namespace {

// Lexical clean with "/" as the only separator: drops "." components and repeated slashes, folds
// "x/..", keeps ".." at the start of a relative path, turns "/.." into "/" and removes a trailing
// slash. The empty text gives ".".
std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where a ".." can no longer be folded
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last component with its slash: "a/b" becomes "a", and "/a" becomes "/" because
        // w stops at dotdot.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the barrier past this "..", so the next one is added rather than folded: "../.."
        // stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

// Replaces every non-overlapping occurrence of `from` in one left-to-right pass.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    const size_t k = s.find(from, i);
    if (k == std::string_view::npos) break;
    // The appended text is not scanned again, so "///" with "//" to "/" gives "//". `from` must
    // not be empty, or i would never move on.
    out.append(s.substr(i, k - i)).append(to);
    i = k + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// True when NewPath gives `s` back as it is: no backslash and no empty, "." or ".." component (a
// leading "/" aside), so neither repeated nor trailing slashes; "/" itself is clean. Most paths
// the engines make are, and skip the cleaning.
bool isClean(std::string_view s) {
  if (s.empty() || s == "/") return true;
  for (size_t i = s[0] == '/' ? 1 : 0;;) {
    size_t end = i;
    while (end < s.size() && s[end] != '/') {
      if (s[end] == '\\') return false;
      ++end;
    }
    const size_t len = end - i;
    // The length is tested first, since after a trailing slash s[i] would lie past the end. "a/"
    // is refused here, before the return below.
    if (len == 0 || (s[i] == '.' && (len == 1 || (len == 2 && s[i + 1] == '.')))) return false;
    if (end == s.size()) return true;
    i = end + 1;
  }
}

// Clean and without a trailing slash (so not "/"): StripSlash gives such a text back as it is.
bool isPlain(std::string_view s) { return s.empty() || (s.back() != '/' && isClean(s)); }

}  // namespace

Path NewPath(std::string_view text) {
  if (isClean(text)) return Path(std::string(text));
  std::string s = cleanSlashPath(text);
  if (s == ".") s.clear();
  std::replace(s.begin(), s.end(), '\\', '/');
  return Path(replaceAll(s, "//", "/"));
}

std::string_view Path::root() const {
  // The strict length test leaves the bare "C:/" without a root. The view points into text_ and
  // lives no longer than it.
  if (text_.size() > 3 && text_[1] == ':' && text_[2] == '/') {
    return std::string_view(text_).substr(0, 3);
  }
  return {};
}

bool Path::EqualIgnoreCase(const Path& q) const {
  return text_ == q.text_ || util::NameKey(text_) == util::NameKey(q.text_);
}

bool Path::EqualIgnoreEndSlash(const Path& q) const {
  return StripSlash().text_ == q.StripSlash().text_;
}

bool Path::IsParentOf(const Path& q) const {
  if (isPlain(text_) && isPlain(q.text_)) {
    // The size test guards the index after it, and the slash at that place keeps "a/b" from being
    // the parent of "a/bc".
    return text_.empty() || (q.text_.size() > text_.size() && q.text_[text_.size()] == '/' &&
                             q.text_.compare(0, text_.size(), text_) == 0);
  }
  const std::string p = ForceEndWithSlash().text_;
  const std::string s = q.StripSlash().text_;
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Scans from the end and cuts at the first slash met after a name, so trailing slashes are passed
// over: "a/b/" gives "a".
Path Path::Parent() const {
  const size_t rootLen = root().size();
  bool seenName = false;
  for (size_t i = text_.size(); i > rootLen; --i) {
    if (text_[i - 1] != '/') {
      seenName = true;
    } else if (seenName) {
      return NewPath(std::string_view(text_).substr(0, i - 1));
    }
  }
  return NewPath(root());
}

Path Path::GetFileName() const { return StripParentDir(Parent()); }

std::vector<std::string> Path::Components() const {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text_.size()) {
    size_t end = text_.find('/', start);
    if (end == std::string::npos) end = text_.size();
    if (end > start) parts.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Path Path::NewChild(std::string_view name) const {
  std::string joined;
  for (std::string_view elem : {std::string_view(text_), name}) {
    if (elem.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += elem;
  }
  if (joined.empty()) return Path();
  if (isClean(joined)) return Path(std::move(joined));
  // The first cleaning can give ".", as for "a" and ".."; NewPath then makes it the empty path.
  return NewPath(cleanSlashPath(joined));
}

Path Path::Append(const Path& q) const {
  if (q.IsEmpty()) return *this;
  if (IsEmpty()) return q;
  return NewPath(text_ + "/" + q.text_);
}

Path Path::StripSlash() const {
  if (isPlain(text_)) return *this;
  const std::string_view r = root();
  if (text_ == NewPath(r).text_) return *this;
  std::string_view s = text_;
  while (s.size() > r.size() && s.back() == '/') s.remove_suffix(1);
  // NewPath cleans the whole text again, so a path stored as "a/../b" comes back as "b", not just
  // without slashes.
  return NewPath(s);
}

Path Path::ForceEndWithSlash() const {
  Path s = StripSlash();
  if (s.text_ == NewPath(root()).text_) return s;
  // Built with the private constructor, as NewPath would drop the slash again.
  return Path(s.text_ + "/");
}

Path Path::StripParentDir(const Path& parent) const {
  if (isPlain(text_) && isPlain(parent.text_)) {
    const std::string& base = parent.text_;
    // The empty parent takes off at most the leading slash, which is how GetFileName turns "/a"
    // into "a".
    if (base.empty()) return Path(text_.substr(text_.starts_with('/') ? 1 : 0));
    if (text_ == base || !parent.IsParentOf(*this)) return Path();
    return Path(text_.substr(base.size() + 1));
  }
  const Path p = StripSlash();
  const Path base = parent.StripSlash();
  if (!base.IsParentOf(p) && !base.Equal(p)) return Path();
  // A parent can be longer than the path it holds: "/./" (from "\\.\\") stands above "/".
  const size_t cut = std::min(base.text_.size(), p.text_.size());
  // substr throws when its start lies past the end, which the min prevents.
  const Path rest = NewPath(std::string_view(p.text_).substr(cut));
  std::string_view r = rest.text_;
  if (r.starts_with('/')) r.remove_prefix(1);
  return Path(std::string(r));
}

bool Path::Less(const Path& q) const {
  const size_t n = std::min(text_.size(), q.text_.size());
  for (size_t i = 0; i < n; ++i) {
    const char a = text_[i], b = q.text_[i];
    if (a == b) continue;
    // In plain byte order "." comes below "/", and "a.b" would fall between "a" and "a/b".
    if (a == '/') return true;
    if (b == '/') return false;
    // char may be signed; without the casts, bytes from 0x80 up could sort below ASCII.
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  }
  return text_.size() <= q.text_.size();
}

std::string RemotePath::String() const {
  // AsPath is needed since this String hides Path's; a plain String() here would call itself.
  return util::Format("RemotePath(id:%v,path:%v)", FileID, AsPath().String());
}

PathTuple PathTuple::NewChild(std::string_view localName, std::string_view dbName,
                              std::string_view remoteName, std::string_view defaultName) const {
  const auto child = [&](const model::Path& parent, std::string_view name) {
    // OriginPath is this tuple's own, not the one being filled in t. With OriginPath "a", an empty
    // LocalPath and an empty localName, defaultName "b" gives the local path "a/b".
    const model::Path& base = parent.IsEmpty() ? OriginPath : parent;
    return base.NewChild(name.empty() ? defaultName : name);
  };
  PathTuple t;
  t.OriginPath = child(OriginPath, dbName);
  t.RemotePath = model::RemotePath(child(RemotePath.AsPath(), remoteName), -1, -1);
  t.LocalPath = child(LocalPath, localName);
  t.TargetPath = child(TargetPath, defaultName);
  return t;
}

model::Path PathStack::Path() const {
  std::vector<const std::string*> kept;  // innermost first
  bool departSeen = false;
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->FileType == PathFileTypeRoot) continue;
    if (it->FileType == PathFileTypeDepart) {
      // The walk goes outwards, so the first kind-9 entry met is the innermost. With names r (29),
      // A (9), B (9) and c (385), the path is "/B/c".
      if (departSeen) continue;
      departSeen = true;
    }
    kept.push_back(&it->Name);
  }
  std::string text;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) text += "/" + **it;
  return NewPath(text.empty() ? "/" : text);
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because the NUL would otherwise end the literal early.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void to_json(nlohmann::json& j, const Path& p) { j = p.String(); }
void from_json(const nlohmann::json& j, Path& p) { p = NewPath(j.get<std::string>()); }
void to_json(nlohmann::json& j, const RemotePath& p) { j = p.AsPath().String(); }
void from_json(const nlohmann::json& j, RemotePath& p) {
  // The text carries no ids, so decoding sets both to 0 and drops those p had.
  p = RemotePath(NewPath(j.get<std::string>()), 0, 0);
}

void to_json(nlohmann::json& j, const PathTuple& t) {
  j = {{"OriginPath", t.OriginPath},
       {"LocalPath", t.LocalPath},
       {"RemotePath", t.RemotePath},
       {"TargetPath", t.TargetPath}};
}

void from_json(const nlohmann::json& j, PathTuple& t) {
  json_fields::Read(j, "OriginPath", t.OriginPath);
  json_fields::Read(j, "LocalPath", t.LocalPath);
  json_fields::Read(j, "RemotePath", t.RemotePath);
  json_fields::Read(j, "TargetPath", t.TargetPath);
}

void to_json(nlohmann::json& j, const PathStackTuple& t) {
  j = {{"Id", t.Id}, {"FileType", t.FileType}, {"Name", t.Name}};
}

void from_json(const nlohmann::json& j, PathStackTuple& t) {
  json_fields::Read(j, "Id", t.Id);
  json_fields::Read(j, "FileType", t.FileType);
  json_fields::Read(j, "Name", t.Name);
}

void to_json(nlohmann::json& j, const PathStack& s) {
  j = nlohmann::json::array();
  for (const PathStackTuple& t : s) j.push_back(t);
}

void from_json(const nlohmann::json& j, PathStack& s) {
  // Cleared first, so null, and also a decoding error, leave an empty stack. The items go through
  // a plain vector because asking for a PathStack would call this function again.
  s.clear();
  if (j.is_null()) return;
  const auto items = j.get<std::vector<PathStackTuple>>();  // throws unless an array
  s.assign(items.begin(), items.end());
}

}  // namespace syncagent::model
