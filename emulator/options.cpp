#include "options.h"

#include <charconv>
#include <cstdlib>

#include "http_util.h"
#include "util/client_identity.h"
#include "util/log.h"

namespace syncagent::emulator {

using util::Error;
using util::Result;

std::string Usage() {
  return "usage: drive-emulator -state DIR [options]\n"
         "  -listen HOST:PORT      loopback address to listen on (port 0: any free port);\n"
         "                         the first line written to standard output is the address\n"
         "  -state DIR             folder of all state (database, keys, contents)\n"
         "  -storage local|oss     where the service says it keeps contents\n"
         "  -user NAME:PASSWORD    a user (repeatable; default: a demo user)\n"
         "  -client-id ID          client id (default: the agent's default)\n"
         "  -client-secret SECRET  client secret (default: the agent's default)\n"
         "  -object-store builtin|URL  object store of the multipart road\n"
         "  -s3-access-key KEY, -s3-secret-key SECRET  credentials of the external object store\n"
         "                         (default: $SYNCAGENT_S3_ACCESS_KEY, $SYNCAGENT_S3_SECRET_KEY)\n"
         "  -bucket NAME           bucket of the object-store road (default drive)\n"
         "  -prefix PATH           path prefix of the service routes\n"
         "  -admin                 serve the test routes under /_emulator/\n"
         "  -token-lifetime SEC    lifetime of access tokens\n"
         "  -upload-expiry SEC     lifetime of unfinished multipart uploads\n"
         "  -quota BYTES           default quota of new users\n"
         "  -logtostderr, -v N, -log_dir DIR   logging\n";
}

namespace {
Result<int64_t> ParseNumber(std::string_view flag, std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) {
    return Error("bad value for " + std::string(flag) + ": " + std::string(text));
  }
  return v;
}
}  // namespace

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  o.clientId = util::ClientId();
  o.clientSecret = util::ClientSecret();
  if (const char* v = std::getenv("SYNCAGENT_S3_ACCESS_KEY")) o.s3AccessKey = v;
  if (const char* v = std::getenv("SYNCAGENT_S3_SECRET_KEY")) o.s3SecretKey = v;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.rfind("--", 0) == 0) flag = flag.substr(1);
    std::string value;
    bool hasInline = false;
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasInline = true;
    }
    auto next = [&]() -> Result<std::string> {
      if (hasInline) return value;
      if (i + 1 >= argc) return Error("missing value for " + flag);
      return std::string(argv[++i]);
    };
    if (flag == "-h" || flag == "-help") return Error(Usage());
    if (flag == "-admin") {
      o.admin = true;
      continue;
    }
    if (flag == "-logtostderr" || flag == "-alsologtostderr") {
      o.logOptions.emplace_back(flag.substr(1), hasInline ? value : "true");
      continue;
    }
    auto v = next();
    if (!v.ok()) return v.error();
    if (flag == "-listen") {
      auto colon = v->rfind(':');
      if (colon == std::string::npos) return Error("-listen needs HOST:PORT");
      o.host = v->substr(0, colon);
      if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
        o.host = o.host.substr(1, o.host.size() - 2);
      }
      if (o.host == "localhost") o.host = "127.0.0.1";
      auto port = ParseNumber(flag, v->substr(colon + 1));
      if (!port.ok() || *port > 65535) return Error("bad port in -listen: " + *v);
      o.port = static_cast<int>(*port);
      if (!IsLoopbackHost(o.host)) {
        return Error("refusing to listen on a non-loopback address: " + o.host);
      }
    } else if (flag == "-state") {
      o.stateDir = *v;
    } else if (flag == "-storage") {
      if (*v != "local" && *v != "oss") return Error("-storage must be local or oss");
      o.storage = *v;
    } else if (flag == "-user") {
      auto colon = v->find(':');
      if (colon == std::string::npos || colon == 0) return Error("-user needs NAME:PASSWORD");
      o.users.emplace_back(v->substr(0, colon), v->substr(colon + 1));
    } else if (flag == "-client-id") {
      o.clientId = *v;
    } else if (flag == "-client-secret") {
      o.clientSecret = *v;
    } else if (flag == "-object-store") {
      o.objectStore = *v;
    } else if (flag == "-s3-access-key") {
      o.s3AccessKey = *v;
    } else if (flag == "-s3-secret-key") {
      o.s3SecretKey = *v;
    } else if (flag == "-bucket") {
      o.bucket = *v;
      if (o.bucket.empty() || o.bucket.find_first_not_of(
                                  "abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
        return Error("-bucket takes lower-case letters, digits, '-' and '.'");
      }
    } else if (flag == "-prefix") {
      o.prefix = *v;
      while (!o.prefix.empty() && o.prefix.back() == '/') o.prefix.pop_back();
    } else if (flag == "-token-lifetime" || flag == "-upload-expiry" || flag == "-quota") {
      auto n = ParseNumber(flag, *v);
      if (!n.ok()) return n.error();
      if (flag == "-token-lifetime") o.tokenLifetimeSeconds = *n;
      if (flag == "-upload-expiry") o.uploadExpirySeconds = *n;
      if (flag == "-quota") o.defaultQuotaBytes = *n;
    } else if (flag == "-v" || flag == "-log_dir" || flag == "-vmodule") {
      o.logOptions.emplace_back(flag.substr(1), *v);
    } else {
      return Error("unknown flag " + flag + "\n" + Usage());
    }
  }
  if (o.stateDir.empty()) return Error("-state is required\n" + Usage());
  if (o.objectStore != "builtin") {
    if (o.objectStore.rfind("http://", 0) != 0) {
      return Error("-object-store must be builtin or an http:// URL");
    }
    std::string host = o.objectStore.substr(7);
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.rfind(':'));
    if (!IsLoopbackHost(host)) return Error("the object store must be on a loopback address");
  }
  return o;
}

}  // namespace syncagent::emulator
