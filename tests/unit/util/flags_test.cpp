/*
 * Checks the integer forms ParseInt takes and how a FlagSet reports refused arguments through a
 * program's own wording. One FlagSet serves all the parses in turn, so the last, successful one
 * also shows that earlier refusals leave it usable.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include "util/format.h"

namespace syncagent::util {
namespace {

TEST(ParseIntTest, Forms) {
  EXPECT_EQ(*ParseInt("-1"), -1);
  EXPECT_EQ(*ParseInt("0b101"), 5);
  // A leading 0 means octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(*ParseInt("017"), 15);
  EXPECT_EQ(*ParseInt("0X1f"), 31);
  // The lowest value has no positive counterpart in 64 bits, so the same digits are accepted with
  // the minus sign and refused without it.
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808").ok());
  EXPECT_FALSE(ParseInt("").ok());
  EXPECT_FALSE(ParseInt("1 ").ok());
  EXPECT_FALSE(ParseInt("--1").ok());
}

// A program's own wording replaces every refusal text; the setter's error reaches it unchanged.
TEST(FlagSetTest, OwnWordingOfRefusals) {
  bool admin = false;
  std::string state;
  FlagSet flags("prog");
  flags.Bool("admin", &admin, false, "");
  flags.String("state", &state, "", "");
  flags.Custom("port", false, "int", "0", "", [](std::string_view v) {
    return v == "1" ? Error() : Error(Format("bad port: %v", v));
  });
  flags.SetWording(
      [](FlagSet::Refusal kind, std::string_view arg, std::string_view value, const Error& cause) {
        // Puts all four arguments into one text, so each expected string shows kind, flag, value
        // and cause. A refusal without a cause ends in an empty field.
        return Format("%v|%v|%v|%v", static_cast<int>(kind), arg, value,
                      cause.ok() ? "" : cause.String());
      });
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"---x"}, "0|---x||"},
      {{"--nope=1"}, "1|nope||"},
      {{"-state"}, "2|state||"},
      {{"-admin=maybe"}, "3|admin|maybe|parse error"},
      {{"-port", "2"}, "4|port|2|bad port: 2"},
  };
  for (const auto& c : cases) {
    Error err = flags.Parse(c.args);
    ASSERT_FALSE(err.ok()) << c.args[0];
    EXPECT_EQ(err.String(), c.want);
  }
  Error help = flags.Parse({"-h"});
  EXPECT_TRUE(help.Is(FlagSet::ErrHelp)) << help.String();
  // A bare -admin sets the flag and does not take the next argument as its value, so "rest" is
  // left as a positional argument.
  Error ok = flags.Parse({"-port=1", "-admin", "rest"});
  ASSERT_TRUE(ok.ok()) << ok.String();
  EXPECT_TRUE(admin);
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"rest"}));
}

}  // namespace
}  // namespace syncagent::util
