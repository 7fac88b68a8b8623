// Control API request bodies and queries: the depth check, the ordered JSON reader and a binder
// with a field of every kind (a nested record included), as a route decodes its input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/binding.h"
#include "api/json_reader.h"

namespace api = syncagent::api;

namespace {

struct Record {
  std::string text;
  int64_t number = 0;
  uint64_t size = 0;
  bool flag = false;
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  std::string innerText;
  int64_t innerNumber = 0;
};

api::Binder binderFor(Record* r) {
  api::Binder b("fuzzInput");
  b.Str("Text", &r->text)
      .Int("Number", &r->number)
      .Uint("Size", &r->size)
      .Bool("Flag", &r->flag)
      .StrList("Names", &r->names)
      .IntList("Ids", &r->ids)
      .Nested("Inner", [r](const nlohmann::ordered_json& v) {
        api::Binder inner("innerInput");
        inner.Str("Text", &r->innerText).Int("Number", &r->innerNumber, true);
        return inner.FromJson(v);
      });
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (api::CheckJsonDepth(text).ok()) {
    auto parsed = api::ParseOrderedJson(text);
    if (parsed.ok()) (void)parsed->dump();
    Record r;
    (void)binderFor(&r).FromJsonText(text);
  }
  Record q;
  (void)binderFor(&q).FromQuery(text);
  return 0;
}
