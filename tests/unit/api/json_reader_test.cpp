// The linear JSON reader builds exactly what nlohmann's ordered parser builds, errors included.
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace syncagent::api {
namespace {

using Json = nlohmann::ordered_json;

// Compares with nlohmann's own parser: the same value (member order included) or the same error.
void expectSameAsNlohmann(const std::string& text) {
  // An empty wantError means that nlohmann accepted the text; its exceptions carry a message, so
  // the string can serve as the flag.
  std::string want, wantError;
  try {
    want = Json::parse(text).dump();
  } catch (const Json::exception& e) {
    wantError = e.what();
  }
  auto got = ParseOrderedJson(text);
  if (!wantError.empty()) {
    // A failed ASSERT leaves this helper alone, so the caller goes on with its remaining texts.
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), wantError) << text;
    return;
  }
  ASSERT_TRUE(got.ok()) << text << ": " << got.error().String();
  // Comparing the dumps makes member order count.
  EXPECT_EQ(got->dump(), want) << text;
}

TEST(JsonReaderTest, BuildsWhatTheOrderedParserBuilds) {
  // Forty members share 25 names, so k0 to k14 come twice: k0 is first 0 and then 25. K3 differs
  // from k3 by case and must stay a separate member.
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many += "\"K3\":[1,{\"a\":1,\"a\":2}]}";
  // Valid texts come first, then broken ones: an unclosed object, trailing text, a number out of
  // range, invalid UTF-8 and a lone surrogate.
  for (const std::string& text : {
           std::string(R"({"b":1,"a":[true,null,1.5,-2,18446744073709551615,"s"],"c":{}})"),
           std::string(R"({"a":1,"A":2,"a":3})"),  // a repeat keeps its first place, last value
           std::string(R"({"x":{"y":{"z":[[],[{}]]}},"x":"again"})"),
           std::string("null"),
           std::string("[]"),
           std::string("\"text\""),
           many,
           std::string("{"),
           std::string(R"({"a":1} x)"),
           std::string(R"({"a":1e999999})"),
           std::string("{\"a\":\"\xff\"}"),
           std::string(R"({"a":"\ud800"})"),
       })
    expectSameAsNlohmann(text);
}

TEST(JsonReaderTest, RepeatsInALargeObjectKeepTheirFirstPlaceAndLastValue) {
  std::string text = "{";
  // Each of the 20000 names is written with 0 and then again with 1, enough members to make a
  // search through all earlier keys costly.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i)
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(round) + ",";
  }
  text += "\"last\":true}";
  auto got = ParseOrderedJson(text);
  ASSERT_TRUE(got.ok()) << got.error().String();
  // 20000 distinct names plus "last"; the repeats add no members.
  ASSERT_EQ(got->size(), 20001u);
  EXPECT_EQ(got->begin().key(), "k0");
  EXPECT_EQ((*got)["k0"], 1);
  EXPECT_EQ((*got)["k19999"], 1);
  EXPECT_EQ(std::prev(got->end()).key(), "last");
}

}  // namespace
}  // namespace syncagent::api
