/*
 * Turns the command line into an Options value in layers: built-in defaults, then the environment,
 * then flags. Each flag is bound to a setter that writes straight into the Options object and may
 * refuse its value, with Wording shaping the message the user sees. Rules that involve several
 * options, or an option that was never given, are checked once parsing has finished. The first
 * error ends the work and no partly filled Options is returned.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <vector>

#include "http_util.h"
#include "util/client_identity.h"
#include "util/flags.h"
#include "util/log.h"

namespace syncagent::emulator {

using util::Error;
using util::FlagSet;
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
  // The whole text must be consumed, so "12k" and "" are refused, as are negative numbers and
  // values that overflow 64 bits.
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) {
    return Error("bad value for " + std::string(flag) + ": " + std::string(text));
  }
  return v;
}

// The emulator's own wording of refusals: the setters' messages as they are, an unknown option
// followed by the usage.
std::string Wording(FlagSet::Refusal kind, std::string_view arg, std::string_view value,
                    const Error& cause) {
  switch (kind) {
    case FlagSet::Refusal::kBadSyntax:
      // One dash is dropped from an argument that starts with two, so "--=x" is reported as "-=x".
      return "unknown flag " + std::string(arg.starts_with("--") ? arg.substr(1) : arg) + "\n" +
             Usage();
    case FlagSet::Refusal::kUndefined:
      return "unknown flag -" + std::string(arg) + "\n" + Usage();
    case FlagSet::Refusal::kNoValue:
      return "missing value for -" + std::string(arg);
    case FlagSet::Refusal::kBadBoolean:
    case FlagSet::Refusal::kBadValue:
      break;
  }
  // Logging options are registered by the logger, not here, so their messages get a prefix that
  // names the option.
  if (util::logging::IsOption(arg)) {
    return "bad logging option " + std::string(arg) + ": " + cause.Message();
  }
  if (kind == FlagSet::Refusal::kBadBoolean) {
    return "bad value for -" + std::string(arg) + ": " + std::string(value);
  }
  // The setters in this file already name their flag in the message, so it is passed on unchanged.
  return cause.Message();
}

// "HOST:PORT" on a loopback address ("localhost" is 127.0.0.1; an IPv6 host may be bracketed).
Error SetListen(Options* o, std::string_view v) {
  // The last colon separates the port, which lets an IPv6 host keep its own: "[::1]:8080" gives
  // "[::1]" and "8080".
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return Error("-listen needs HOST:PORT");
  o->host = std::string(v.substr(0, colon));
  if (o->host.size() > 2 && o->host.front() == '[' && o->host.back() == ']') {
    // The brackets are removed because the address parser and the later bind take the bare form,
    // "::1".
    o->host = o->host.substr(1, o->host.size() - 2);
  }
  if (o->host == "localhost") o->host = "127.0.0.1";
  auto port = ParseNumber("-listen", v.substr(colon + 1));
  // ParseNumber has already refused negative values, so only the upper bound is left to test; 0
  // passes and asks for any free port.
  if (!port.ok() || *port > 65535) return Error("bad port in -listen: " + std::string(v));
  o->port = static_cast<int>(*port);
  // An empty host, as in ":8080", is refused here too, because it does not parse as an address.
  if (!IsLoopbackHost(o->host)) {
    return Error("refusing to listen on a non-loopback address: " + o->host);
  }
  return {};
}

// A text option: `check` may refuse the value or adjust it.
void Text(FlagSet& f, const std::string& name, std::string* out,
          std::function<Error(std::string*)> check = nullptr) {
  // The setter keeps the raw pointer, so the Options object must outlive the flag set and must not
  // move while parsing. The current value is handed over as the default, so defaults have to be in
  // place before registration.
  f.Custom(name, false, "string", *out, "", [out, check](std::string_view v) -> Error {
    *out = std::string(v);
    // The value is stored before it is checked so that check can edit it in place; a refused value
    // stays there, but ParseOptions then discards the whole object.
    return check ? check(out) : Error();
  });
}

void Number(FlagSet& f, const std::string& name, int64_t* out) {
  f.Custom(name, false, "int", std::to_string(*out), "", [name, out](std::string_view v) -> Error {
    auto n = ParseNumber("-" + name, v);
    // The target is written only after a successful parse, so a refused number leaves the default
    // in place.
    if (!n.ok()) return n.error();
    *out = *n;
    return {};
  });
}

// Every option; the usage text above describes them (the flag set's own help stays empty).
void Register(FlagSet& f, Options* o) {
  f.Custom("listen", false, "string", "", "", [o](std::string_view v) { return SetListen(o, v); });
  Text(f, "state", &o->stateDir);
  Text(f, "storage", &o->storage, [](std::string* v) {
    return *v == "local" || *v == "oss" ? Error() : Error("-storage must be local or oss");
  });
  f.Custom("user", false, "string", "", "", [o](std::string_view v) -> Error {
    auto colon = v.find(':');
    // The name ends at the first colon and cannot be empty; the password may contain colons, so
    // "ann:a:b" is user "ann" with password "a:b".
    if (colon == std::string_view::npos || colon == 0) return Error("-user needs NAME:PASSWORD");
    // Each use of the flag adds an entry; repeated names are not merged here.
    o->users.emplace_back(std::string(v.substr(0, colon)), std::string(v.substr(colon + 1)));
    return {};
  });
  Text(f, "client-id", &o->clientId);
  Text(f, "client-secret", &o->clientSecret);
  Text(f, "object-store", &o->objectStore);
  Text(f, "s3-access-key", &o->s3AccessKey);
  Text(f, "s3-secret-key", &o->s3SecretKey);
  Text(f, "bucket", &o->bucket, [](std::string* v) {
    if (v->empty() ||
        v->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
      return Error("-bucket takes lower-case letters, digits, '-' and '.'");
    }
    return Error();
  });
  // Trailing slashes go so that a route can be appended directly: "/v3/" becomes "/v3", and "/"
  // becomes the empty prefix.
  Text(f, "prefix", &o->prefix, [](std::string* v) {
    while (!v->empty() && v->back() == '/') v->pop_back();
    return Error();
  });
  f.Bool("admin", &o->admin, false, "");
  Number(f, "token-lifetime", &o->tokenLifetimeSeconds);
  Number(f, "upload-expiry", &o->uploadExpirySeconds);
  Number(f, "quota", &o->defaultQuotaBytes);
  util::logging::RegisterFlags(f);
}

// What holds only for the options together.
Error CheckAll(const Options& o) {
  // This cannot be a check on the flag itself, since a setter never runs for a flag that is
  // absent.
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
  return {};
}

}  // namespace

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  o.clientId = util::ClientId();
  o.clientSecret = util::ClientSecret();
  // The environment is read before parsing so that a flag on the command line overrides it.
  if (const char* v = std::getenv("SYNCAGENT_S3_ACCESS_KEY")) o.s3AccessKey = v;
  if (const char* v = std::getenv("SYNCAGENT_S3_SECRET_KEY")) o.s3SecretKey = v;
  FlagSet flags("drive-emulator");
  Register(flags, &o);
  flags.SetWording(Wording);
  // The program name is skipped; std::min keeps the range valid even when argc is 0.
  Error err = flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  // Help comes back as an error carrying the usage text, so the caller prints it the same way as a
  // refusal.
  if (err.Is(FlagSet::ErrHelp)) return Error(Usage());
  if (!err.ok()) return err;
  // The program takes no positional arguments, so anything left over is reported as an unknown
  // flag.
  if (!flags.Args().empty()) return Error("unknown flag " + flags.Args()[0] + "\n" + Usage());
  err = CheckAll(o);
  if (!err.ok()) return err;
  return o;
}

}  // namespace syncagent::emulator
