#include "api/web_assets.h"
#include "util/text_case.h"

namespace syncagent::api {

HttpHeaderList WebInterfaceHeaders(std::string_view host) {
  // The Host has passed the server's loopback check ("127.0.0.1" or "localhost", with or without
  // the port); only those characters are taken into the policy, so nothing can break out of it.
  std::string name = util::AsciiLower(host);
  bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.:") ==
                                    std::string::npos;
  std::string connect = plain ? "'self' ws://" + name : "'self'";
  return {
      {"Content-Security-Policy",
       "default-src 'self'; connect-src " + connect +
           "; img-src 'self'; style-src 'self'; script-src 'self'; object-src 'none'; "
           "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-cache"},
  };
}

void RegisterWebInterface(HttpServer& server) {
  for (const WebAsset& asset : WebAssets()) {
    auto handler = [&asset](const HttpRequest& req) {
      HttpResponse r;
      r.contentType = std::string(asset.contentType);
      r.body = std::string(asset.body);
      r.headers = WebInterfaceHeaders(req.host);
      return r;
    };
    std::vector<std::string> paths{std::string(asset.path)};
    if (asset.path == "/index.html") paths.emplace_back("/");
    for (const auto& path : paths) {
      server.Handle("GET", path, handler);
      server.Handle("HEAD", path, handler);
    }
  }
}

}  // namespace syncagent::api
