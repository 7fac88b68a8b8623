/*
 * Checks how the help language is picked from a locale name and that TranslateUsage changes the
 * texts held by a FlagSet, so that Usage prints them in the language asked for.
 */
#include "app/usage.h"

#include <gtest/gtest.h>

#include "app/options.h"

namespace syncagent::app {
namespace {

TEST(UsageTest, LanguageFromLang) {
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN"},
      {"zh_CN", "zh-CN"},
      {"zh_CN.GB18030@x", "zh-CN"},
      {"en_US.UTF-8", "en-US"},
      {"zh_TW.UTF-8", "en-US"},
      {"C", "en-US"},
      {"", "en-US"},
      {nullptr, "en-US"},
  };
  // Charset and modifier do not matter: "zh_CN.GB18030@x" counts as zh_CN, while zh_TW gets
  // English.
  for (const auto& c : cases) EXPECT_EQ(HelpLang(c.lang), c.want) << (c.lang ? c.lang : "null");
}

// Every help line is translated: no option keeps a text of the other language.
TEST(UsageTest, EveryHelpTextHasBothLanguages) {
  Options o;
  util::FlagSet flags("syncagent");
  RegisterOptions(flags, &o);
  TranslateUsage(flags, "en-US");
  std::string en = flags.Usage();
  // UTF-8 encodes Chinese in bytes of 0x80 and up; c must be unsigned, as a signed char would hold
  // them as negative numbers and pass.
  for (unsigned char c : en) EXPECT_LT(c, 0x80) << en;  // English only: no Chinese byte left
  EXPECT_NE(en.find("Usage of syncagent:"), std::string::npos);
  EXPECT_NE(en.find("(default from SYNCAGENT_ALLOWED_ORIGINS)"), std::string::npos) << en;

  // The same FlagSet is now in English, so this translation has to replace the earlier one.
  TranslateUsage(flags, "zh-CN");
  std::string zh = flags.Usage();
  EXPECT_NE(zh.find("syncagent 的用法:"), std::string::npos);
  EXPECT_NE(zh.find("(默认取自 SYNCAGENT_ALLOWED_ORIGINS)"), std::string::npos) << zh;
  EXPECT_NE(zh.find("日志文件的目录"), std::string::npos);
  EXPECT_EQ(zh.find("log to"), std::string::npos) << zh;
}

}  // namespace
}  // namespace syncagent::app
