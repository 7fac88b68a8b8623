/*
 * Builds an ordered JSON tree from the events of nlohmann's SAX parser. A stack holds the
 * containers still open: a key event selects a member of the innermost object, and the value event
 * that follows fills it. Syntax errors are kept as text in the handler and library exceptions are
 * caught, so both reach the caller as an error result.
 */
#include "api/json_reader.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace syncagent::api {

namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;

// Objects with fewer members than this are searched linearly for a repeated key.
constexpr size_t kIndexFrom = 16;

// SAX events into a Json value, as nlohmann's DOM parser builds it but with O(1) key lookups.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k);

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // The text is copied into the handler, and returning false makes `sax_parse` stop and report
    // failure.
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the parent's storage. It stays valid because the parent gains no element until
    // this container has been closed and popped.
    Json* value;
    size_t pending = 0;                             // the member whose value comes next
    std::unordered_map<std::string, size_t> index;  // built once the object has kIndexFrom members
  };

  // The ordered object derives from a vector of pairs. Working on that base appends without the
  // key search that the object's own insertion performs.
  static Members& members(Json& object) {
    return static_cast<Members&>(object.get_ref<Json::object_t&>());
  }

  template <class V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& array = f.value->get_ref<Json::array_t&>();
      array.emplace_back(std::forward<V>(v));
      return &array.back();
    }
    Json& slot = members(*f.value)[f.pending].second;
    // Replaces the whole earlier value of a repeated key: `{"a":1,"b":2,"a":3}` gives a=3, b=2.
    // Repeated objects are not merged either.
    slot = Json(std::forward<V>(v));
    return &slot;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t type) {
    stack_.push_back(Frame{place(type)});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::string error_;
};

// Sets `pending` to the slot for the coming value. The first 16 members are found by scanning; the
// next key event builds the index from them, and later keys use the hash alone.
bool Builder::key(std::string& k) {
  Frame& f = stack_.back();
  Members& m = members(*f.value);
  if (f.index.empty() && m.size() >= kIndexFrom) {
    f.index.reserve(m.size() * 2);
    for (size_t i = 0; i < m.size(); ++i) f.index.emplace(m[i].first, i);
  }
  if (f.index.empty()) {
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].first == k) {
        f.pending = i;
        return true;
      }
    }
  } else if (auto it = f.index.find(k); it != f.index.end()) {
    f.pending = it->second;
    return true;
  }
  // The null holds the place until the value arrives. The key is copied here because the index may
  // still need it below.
  m.emplace_back(k, nullptr);
  f.pending = m.size() - 1;
  if (!f.index.empty()) f.index.emplace(std::move(k), f.pending);
  return true;
}

}  // namespace

util::Result<Json> ParseOrderedJson(std::string_view text) {
  Json value;
  Builder builder(value);
  try {
    // Parsing is strict: empty text, or anything but whitespace after the value, is an error.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return util::Error(builder.error());
  } catch (const Json::exception& e) {
    return util::Error(e.what());
  }
  return value;
}

}  // namespace syncagent::api
