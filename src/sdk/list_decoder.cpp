#include "sdk/list_decoder.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "model/json_fields.h"
#include "util/name_form.h"
#include "util/text_case.h"

namespace syncagent::sdk {
namespace {

using json = nlohmann::json;

enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kKey, kObject, kArray };

// One value or key of the text. `end` is the index just past the value (past its last member for
// an object or array), so that a reader steps over a whole value at once.
struct Token {
  Kind kind = Kind::kNull;
  bool b = false;
  uint32_t end = 0;
  union {
    int64_t i;
    uint64_t u;
    double f;
    struct {
      uint32_t off, len;
    } s;
  };
};

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The whole text as tokens; filled by nlohmann's parser through its event interface.
class tape {
 public:
  explicit tape(size_t textSize) {
    tokens_.reserve(textSize / 8 + 16);
    strings_.reserve(textSize / 2 + 16);
  }

  const Token& at(uint32_t k) const { return tokens_[k]; }
  std::string_view text(const Token& t) const {
    return std::string_view(strings_).substr(t.s.off, t.s.len);
  }

  // The event interface of nlohmann::json::sax_parse.
  bool null() {
    push(Kind::kNull);
    return true;
  }
  bool boolean(bool v) {
    push(Kind::kBool).b = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    push(Kind::kInt).i = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    push(Kind::kUint).u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    push(Kind::kFloat).f = v;
    return true;
  }
  bool string(json::string_t& v) { return pushText(Kind::kString, v); }
  bool key(json::string_t& v) { return pushText(Kind::kKey, v); }
  bool number_integer_or_unsigned(bool negative, uint64_t magnitude) {
    // As the library's lexer gives a number without fraction or exponent: a negative one as a
    // signed integer, any other as an unsigned one.
    if (negative) return number_integer(-static_cast<json::number_integer_t>(magnitude));
    return number_unsigned(magnitude);
  }
  bool binary(json::binary_t&) {  // not part of JSON text
    push(Kind::kNull);
    return true;
  }
  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_array() { return close(); }
  // A string value or key whose text the caller appends to strings() piece by piece, then ends
  // with endText.
  void beginText(Kind kind) { push(kind).s = {static_cast<uint32_t>(strings_.size()), 0}; }
  std::string& strings() { return strings_; }
  void endText() {
    Token& t = tokens_.back();
    t.s.len = static_cast<uint32_t>(strings_.size()) - t.s.off;
  }
  void clear() {
    tokens_.clear();
    strings_.clear();
    open_.clear();
  }
  // The parser's own error, thrown as the tree-building parser throws it.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  Token& push(Kind kind) {
    const auto k = static_cast<uint32_t>(tokens_.size());
    Token& t = tokens_.emplace_back();
    t.kind = kind;
    t.end = k + 1;
    t.u = 0;
    return t;
  }
  bool pushText(Kind kind, std::string_view v) {
    Token& t = push(kind);
    t.s = {static_cast<uint32_t>(strings_.size()), static_cast<uint32_t>(v.size())};
    strings_ += v;
    return true;
  }
  bool open(Kind kind) {
    open_.push_back(static_cast<uint32_t>(tokens_.size()));
    push(kind);
    return true;
  }
  bool close() {
    tokens_[open_.back()].end = static_cast<uint32_t>(tokens_.size());
    open_.pop_back();
    return true;
  }

  std::vector<Token> tokens_;
  std::string strings_;
  std::vector<uint32_t> open_;  // the objects and arrays not yet closed
};

// A scanner of what listings are made of: objects, arrays, strings with the short escapes,
// integers of up to 18 digits, true, false and null, between the four kinds of JSON white space.
// It fills the tape as the library's parser does; anything else (a code point written as an
// escape, a fraction or an exponent, a longer number, text that is not UTF-8, a control
// character, a byte-order mark, nesting deeper than kMaxDepth, malformed text) makes it give up,
// and the library's parser reads the text instead, with its own results and errors.
class scanner {
 public:
  scanner(std::string_view text, tape& t) : p_(text.data()), end_(p_ + text.size()), t_(t) {}

  // True when the whole text was read onto the tape.
  bool run() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxDigits = 18;  // any such number fits in 63 bits

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        ++p_;
        return text(Kind::kString);
      case 't':
        return literal("true") && t_.boolean(true);
      case 'f':
        return literal("false") && t_.boolean(false);
      case 'n':
        return literal("null") && t_.null();
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool number() {
    const bool negative = at('-');
    if (negative) ++p_;
    const char* start = p_;
    uint64_t v = 0;
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_)
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
    const auto digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > kMaxDigits || (*start == '0' && digits > 1)) return false;
    if (at('.') || at('e') || at('E')) return false;
    return t_.number_integer_or_unsigned(negative, v);
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    t_.start_object(0);
    skipSpace();
    if (at('}')) {
      ++p_;
      return t_.end_object();
    }
    for (;;) {
      if (!at('"')) return false;
      ++p_;
      if (!text(Kind::kKey)) return false;
      skipSpace();
      if (!at(':')) return false;
      ++p_;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (at('}')) {
        ++p_;
        return t_.end_object();
      }
      if (!at(',')) return false;
      ++p_;
      skipSpace();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    t_.start_array(0);
    skipSpace();
    if (at(']')) {
      ++p_;
      return t_.end_array();
    }
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (at(']')) {
        ++p_;
        return t_.end_array();
      }
      if (!at(',')) return false;
      ++p_;
      skipSpace();
    }
  }

  // A string's text after its opening quote, up to and past its closing one.
  bool text(Kind kind) {
    t_.beginText(kind);
    std::string& out = t_.strings();
    const size_t from = out.size();
    const char* run = p_;  // the bytes since the last escape, copied as they are
    bool wide = false;     // a byte beyond ASCII: the whole text is checked for UTF-8
    for (;; ++p_) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) wide = true;
      if (c != '\\') continue;
      out.append(run, p_);
      if (++p_ == end_) return false;
      const char e = escaped(*p_);
      if (e == 0) return false;
      out += e;
      run = p_ + 1;
    }
    out.append(run, p_);
    ++p_;
    // Escapes stand for ASCII, so the text is UTF-8 exactly when the bytes between them are.
    if (wide && !util::IsValidUtf8(std::string_view(out).substr(from))) return false;
    t_.endText();
    return true;
  }

  // The character of the escape `\c`, or 0 for one not read here.
  static char escaped(char c) {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  const char* p_;
  const char* end_;
  tape& t_;
};

// Reads records from a tape the way model::json_fields and records.cpp read them from a tree.
class reader {
 public:
  explicit reader(const tape& t) : t_(t) {}

  // The envelope and its Content, from the value at `k`.
  void answer(uint32_t k, Response<FileList>& v) {
    requireRecord(k);
    if (kind(k) == Kind::kNull) typeError("null answer");
    const auto at = fields<4>(k, {"Code", "Message", "DisplayMsg", "Content"});
    read(at[0], v.Code);
    read(at[1], v.Message);
    read(at[2], v.DisplayMsg);
    read(at[3], v.Content);
  }

 private:
  Kind kind(uint32_t k) const { return t_.at(k).kind; }

  const char* typeName(uint32_t k) const {
    switch (kind(k)) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return "boolean";
      case Kind::kString:
      case Kind::kKey:
        return "string";
      case Kind::kObject:
        return "object";
      case Kind::kArray:
        return "array";
      default:
        return "number";
    }
  }

  [[noreturn]] static void typeError(const std::string& what) {
    throw json::type_error::create(302, what, static_cast<const json*>(nullptr));
  }

  void requireRecord(uint32_t k) const {
    if (kind(k) != Kind::kObject && kind(k) != Kind::kNull)
      typeError("cannot decode " + std::string(typeName(k)) + " into a record");
  }

  // Where the value of each named field is in the object at `k` (kNone when it has no such key
  // or is no object): the exact key, else the smallest key equal ignoring ASCII case; of
  // duplicated keys the last.
  template <size_t N>
  std::array<uint32_t, N> fields(uint32_t k, const std::array<std::string_view, N>& names) const {
    std::array<uint32_t, N> at;
    at.fill(kNone);
    if (kind(k) != Kind::kObject) return at;
    std::array<bool, N> exact{};
    std::array<std::string_view, N> foldKey{};
    size_t next = 0;  // the keys mostly come in the order of the names
    for (uint32_t m = k + 1; m < t_.at(k).end; m = t_.at(m + 1).end) {
      const std::string_view key = t_.text(t_.at(m));
      size_t f = next < N && names[next] == key ? next : 0;
      while (f < N && names[f] != key) ++f;
      if (f < N) {
        next = f + 1;
        at[f] = m + 1;
        exact[f] = true;
        continue;
      }
      for (f = 0; f < N; ++f) {
        if (exact[f] || key.size() != names[f].size() || !util::AsciiEqualFold(key, names[f]))
          continue;
        if (at[f] == kNone || key <= foldKey[f]) {
          at[f] = m + 1;
          foldKey[f] = key;
        }
      }
    }
    return at;
  }

  template <class T>
  void readInteger(uint32_t k, T& out) {
    const Token& t = t_.at(k);
    switch (t.kind) {
      case Kind::kNull:
        return;
      case Kind::kInt:
        out = static_cast<T>(t.i);
        return;
      case Kind::kUint:
        out = static_cast<T>(t.u);
        return;
      case Kind::kFloat:
        if (!model::json_fields::IntegerHolds<T>(t.f))
          typeError(model::json_fields::kIntegerRangeError);
        out = static_cast<T>(t.f);
        return;
      case Kind::kBool:
        // The library converts a truth value into an integer narrower than its own, not into it.
        if constexpr (!std::is_same_v<T, json::number_integer_t>) {
          out = static_cast<T>(t.b);
          return;
        }
        [[fallthrough]];
      default:
        typeError("type must be number, but is " + std::string(typeName(k)));
    }
  }

  void read(uint32_t k, int64_t& out) {
    if (k != kNone) readInteger(k, out);
  }
  void read(uint32_t k, int32_t& out) {
    if (k != kNone) readInteger(k, out);
  }
  void read(uint32_t k, bool& out) {
    if (k == kNone || kind(k) == Kind::kNull) return;
    if (kind(k) != Kind::kBool)
      typeError("type must be boolean, but is " + std::string(typeName(k)));
    out = t_.at(k).b;
  }
  void read(uint32_t k, std::string& out) {
    if (k == kNone || kind(k) == Kind::kNull) return;
    if (kind(k) != Kind::kString)
      typeError("type must be string, but is " + std::string(typeName(k)));
    out.assign(t_.text(t_.at(k)));
  }

  // A list replaces the field only once every element decoded, as the library's does.
  template <class T>
  void read(uint32_t k, std::vector<T>& out) {
    if (k == kNone || kind(k) == Kind::kNull) return;
    if (kind(k) != Kind::kArray)
      typeError("type must be array, but is " + std::string(typeName(k)));
    std::vector<T> items;
    for (uint32_t e = k + 1; e < t_.at(k).end; e = t_.at(e).end) record(e, items.emplace_back());
    out = std::move(items);
  }

  template <class T>
  void read(uint32_t k, T& out) {
    if (k != kNone && kind(k) != Kind::kNull) record(k, out);
  }
  void read(uint32_t k, PathStack& out) {
    if (k != kNone && kind(k) != Kind::kNull) read(k, out.Tuples);
  }

  void record(uint32_t k, FileList& v) {
    requireRecord(k);
    const auto at = fields<3>(k, {"TotalCount", "PathStack", "List"});
    read(at[0], v.TotalCount);
    read(at[1], v.PathStack);
    read(at[2], v.List);
  }
  void record(uint32_t k, PathStackTuple& v) {
    requireRecord(k);
    const auto at = fields<3>(k, {"Id", "FileType", "Name"});
    read(at[0], v.Id);
    read(at[1], v.FileType);
    read(at[2], v.Name);
  }
  void record(uint32_t k, FileSignature& v) {
    requireRecord(k);
    const auto at = fields<2>(k, {"Algorithm", "Hash"});
    read(at[0], v.Algorithm);
    read(at[1], v.Hash);
  }
  void record(uint32_t k, FileTag& v) {
    requireRecord(k);
    const auto at = fields<2>(k, {"TagId", "TagName"});
    read(at[0], v.TagId);
    read(at[1], v.TagName);
  }
  void record(uint32_t k, FileInfo& v);

  const tape& t_;
};

void reader::record(uint32_t k, FileInfo& v) {
  requireRecord(k);
  const auto at = fields<24>(
      k, {"Id",           "UserId",        "ParentFileId", "FileName",       "VersionId",
          "FileSize",     "OwnerNick",     "CreatorNick",  "MimeType",       "DownloadCount",
          "FileType",     "FileSignature", "CanDelete",    "CanCreateShare", "CanCreateShareLink",
          "IsShared",     "IsCollected",   "HasLinkShare", "KeyId",          "EncryptionKey",
          "CommentCount", "FileTags",      "CreateTime",   "LastModifyTime"});
  read(at[0], v.Id);
  read(at[1], v.UserId);
  read(at[2], v.ParentFileId);
  read(at[3], v.FileName);
  read(at[4], v.VersionId);
  read(at[5], v.FileSize);
  read(at[6], v.OwnerNick);
  read(at[7], v.CreatorNick);
  read(at[8], v.MimeType);
  read(at[9], v.DownloadCount);
  read(at[10], v.FileType);
  read(at[11], v.FileSignature);
  read(at[12], v.CanDelete);
  read(at[13], v.CanCreateShare);
  read(at[14], v.CanCreateShareLink);
  read(at[15], v.IsShared);
  read(at[16], v.IsCollected);
  read(at[17], v.HasLinkShare);
  read(at[18], v.KeyId);
  read(at[19], v.EncryptionKey);
  read(at[20], v.CommentCount);
  read(at[21], v.FileTags);
  read(at[22], v.CreateTime);
  read(at[23], v.LastModifyTime);
}

}  // namespace

void DecodeFileListAnswer(std::string_view text, Response<FileList>& out) {
  // Token positions are 32-bit: a larger answer (never seen) takes the tree.
  if (text.size() >= kNone / 2) {
    out.DecodeJson(json::parse(text));
    return;
  }
  tape t(text.size());
  if (!scanner(text, t).run()) {
    t.clear();
    json::sax_parse(text, &t);
  }
  reader(t).answer(0, out);
}

}  // namespace syncagent::sdk
