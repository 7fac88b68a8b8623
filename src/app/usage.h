// The language of the command-line help and the help's texts in it.
//
// The help is printed in one language, taken from the environment's LANG: Chinese for a zh_CN
// locale, English for everything else. Every text of the help (the header, each option's help
// and the note of its default) comes from the message catalogue, keyed by its Chinese text.
// Thread-safety: plain functions; `TranslateUsage` changes only the given FlagSet.
#pragma once

#include <string>

#include "util/flags.h"

namespace syncagent::app {

// "zh-CN" when `lang` (a LANG value such as "zh_CN.UTF-8", or null) names Chinese of mainland
// China, else "en-US".
std::string HelpLang(const char* lang);

// Makes `flags.Usage()` print every text in `lang` ("zh-CN" or "en-US").
void TranslateUsage(util::FlagSet& flags, const std::string& lang);

}  // namespace syncagent::app
