# Turns every file under the web interface's folder into a byte array of a generated C++ source,
# with its URL path and its Content-Type, so that the agent serves the web interface from its own
# binary. Run in script mode at build time:
#   cmake -DWEB_DIR=<web folder> -DOUTPUT=<generated .cpp> -P embed_web.cmake
# An extension without a known type stops the build: a file served with a guessed type would be
# refused by browsers (the server sends X-Content-Type-Options: nosniff).
if(NOT WEB_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_web.cmake needs WEB_DIR and OUTPUT")
endif()

file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)

set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(types_ico "image/x-icon")
set(types_json "application/json; charset=utf-8")
set(types_txt "text/plain; charset=utf-8")

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  get_filename_component(ext ${rel} LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  string(TOLOWER "${ext}" ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "web/${rel}: no Content-Type known for the extension \"${ext}\"")
  endif()
  file(READ ${WEB_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # One "0x..," per byte, 16 to a line; a trailing 0 keeps an empty file's array legal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// web/${rel}\nconst unsigned char kFile${index}[] = {\n    ${bytes}0};\n\n")
  string(APPEND entries
         "      {\"/${rel}\", \"${types_${ext}}\",\n"
         "       std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time by cmake/embed_web.cmake from the files of web/; do not edit.
#include \"api/web_assets.h\"

namespace syncagent::api {

namespace {

${arrays}}  // namespace

const std::vector<WebAsset>& WebAssets() {
  static const std::vector<WebAsset> assets = {
${entries}  };
  return assets;
}

}  // namespace syncagent::api
")

file(WRITE ${OUTPUT} "${content}")
