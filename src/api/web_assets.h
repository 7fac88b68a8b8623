// The files of the agent's web interface (the folder web/ of the source tree), compiled into the
// binary at build time by cmake/embed_web.cmake, and the routes that serve them.
//
// `WebAssets` lists every file with its URL path ("/index.html", "/js/main.js"), its Content-Type
// and its bytes. `RegisterWebInterface` serves them on GET and HEAD: "/" is "/index.html"; every
// other path stays with the server (its routes, or its plain 404). Each reply carries a
// Content-Security-Policy that allows only the agent's own origin (and its websocket on the
// request's Host), X-Content-Type-Options "nosniff", no framing and no caching, so that a new
// build's files are used at once.
// Nothing here fails; the data is static and read-only, so any thread may read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http_server.h"

namespace syncagent::api {

struct WebAsset {
  std::string_view path;         // URL path, beginning with "/"
  std::string_view contentType;  // from the file's extension
  std::string_view body;
};

// In path order; defined in the generated source.
const std::vector<WebAsset>& WebAssets();

// The security headers of a web interface file served to a request whose (checked, loopback)
// Host field is `host`.
HttpHeaderList WebInterfaceHeaders(std::string_view host);

// Adds a GET and a HEAD route for each file, and for "/".
void RegisterWebInterface(HttpServer& server);

}  // namespace syncagent::api
