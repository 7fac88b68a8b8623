#include "app/usage.h"

#include <map>

#include "app/options.h"
#include "i18n/i18n.h"
#include "util/format.h"

namespace syncagent::app {

namespace {

// The catalogue key of each option's help, by option name. The agent's own options are
// registered with these keys as their help; the logging library's options have English helps,
// and options whose help is written elsewhere,
// are looked up by name.
const std::map<std::string, std::string>& helpKeys() {
  static const std::map<std::string, std::string> keys = {
      {"logtostderr", "日志写到标准错误而不是文件"},
      {"alsologtostderr", "日志同时写到标准错误和文件"},
      {"v", "V 日志的级别"},
      {"stderrthreshold", "达到此级别的日志也写到标准错误"},
      {"vmodule", "按文件设置日志级别: 逗号分隔的 pattern=N 列表"},
      {"log_backtrace_at", "日志写到 file:N 行时打印调用栈"},
      {"log_dir", "日志文件的目录(不为空时)"},
      {"allowed-origins", kAllowedOriginsHelp},
  };
  return keys;
}

}  // namespace

std::string HelpLang(const char* lang) {
  if (lang == nullptr) return "en-US";
  std::string tag(lang);
  tag = tag.substr(0, tag.find_first_of(".@"));
  return i18n::formatLang(tag) == "zh-CN" ? "zh-CN" : "en-US";
}

void TranslateUsage(util::FlagSet& flags, const std::string& lang) {
  util::FlagSet::UsageWording w;
  w.header = [lang](const std::string& program) {
    return util::Format(i18n::Tr("%v 的用法:", lang), program);
  };
  w.help = [lang](const std::string& name, const std::string& help) {
    auto it = helpKeys().find(name);
    std::string text = i18n::Tr(it == helpKeys().end() ? help : it->second, lang);
    if (name == "allowed-origins") text = util::Format(text, kAllowedOriginsEnv);
    return text;
  };
  w.defaultNote = [lang](const std::string& shown) {
    return util::Format(i18n::Tr(" (默认 %v)", lang), shown);
  };
  flags.SetUsageWording(std::move(w));
}

}  // namespace syncagent::app
