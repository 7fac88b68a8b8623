/*
 * Binds the command-line options to the fields of one Options object and resolves the extra web
 * origins from the option or the environment. Parsing writes through the pointer given to
 * RegisterOptions, so that object must outlive it. Options with a range are checked in callbacks,
 * which leave the field unchanged when they return an error.
 */
#include "app/options.h"

#include <cstdlib>

#include "api/origin_policy.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::app {

using util::Error;

void RegisterOptions(util::FlagSet& f, Options* o) {
  f.Bool("enable-websocket", &o->enableWebsocket, false,
         "启动控制API及其websocket(未给出 -endpoint 时总是启动)");
  f.String("endpoint", &o->endpoint, "", "服务地址,例如 http://127.0.0.1:8080/tarn-v3/v3.php");
  f.String("client-uuid", &o->clientUUID, "", "客户端UUID");
  f.String("username", &o->username, "", "用户名");
  f.String("password", &o->password, "", "用户的密码(环境变量 SYNCAGENT_PASSWORD 更安全)");
  f.String("access-key", &o->accessKey, "", "访问密钥ID");
  f.String("secret-key", &o->secretKey, "", "访问密钥");
  f.String("config-db-path", &o->configDbPath, "", "共用数据库的目录");
  f.Bool("auto-create-path", &o->autoCreatePath, false, "如果目录不存在,是否自动创建,默认为否");
  f.String("local-path", &o->localPath, "", "本地同步目录");
  f.String("remote-path", &o->remotePath, "", "云端同步目录");
  f.Int64("remote-path-id", &o->remotePathId, -1, "云端同步目录的id");
  f.Bool("version", &o->version, false, "查询版本信息");

  o->apiPort = kDefaultApiPort;
  f.Custom("api-port", false, "int", std::to_string(kDefaultApiPort), "控制API在127.0.0.1上的端口",
           [o](std::string_view v) -> Error {
             auto n = util::ParseInt(v);
             if (!n.ok()) return n.error();
             // 65536 would wrap to 0 in the uint16_t cast of apiSettings.
             if (*n < 1 || *n > 65535) return Error("port out of range");
             o->apiPort = *n;
             return {};
           });
  f.Custom("max-delete-share", false, "float", "0.5",
           "双向同步目录最近一小时的同步在一侧最多可删除的条目比例,"
           "超出则停止该目录并保留这些删除等待用户"
           "确认(0 关闭此保护)",
           [o](std::string_view v) -> Error {
             std::string text(v);
             char* end = nullptr;
             double share = std::strtod(text.c_str(), &end);
             // An empty text would otherwise parse as 0 and switch the protection off. Trailing
             // characters are refused, as in "0.5x", where `end` stops at the x. The negated range
             // test also refuses "nan", for which both comparisons are false.
             if (text.empty() || end != text.c_str() + text.size() || !(share >= 0 && share <= 1)) {
               return Error("a number from 0 to 1");
             }
             o->maxDeleteShare = share;
             return {};
           });
  f.Custom("allowed-origins", false, "string", "",
           util::Format(kAllowedOriginsHelp, kAllowedOriginsEnv), [o](std::string_view v) -> Error {
             o->allowedOrigins = std::string(v);
             // Set even for an empty value, so an explicitly empty option still overrides the
             // environment variable in AllowedOrigins.
             o->allowedOriginsGiven = true;
             return {};
           });

  util::logging::RegisterFlags(f);
}

std::vector<std::string> AllowedOrigins(const Options& o, const char* envValue) {
  if (o.allowedOriginsGiven) return api::ParseOriginList(o.allowedOrigins);
  if (envValue != nullptr) return api::ParseOriginList(envValue);
  return {};
}

}  // namespace syncagent::app
