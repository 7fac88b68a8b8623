#include "fs/ignore.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <string>

#include "fs/own_files.h"
#include "util/log.h"
#include "util/text_case.h"

namespace syncagent::fs {

namespace {

const util::Logger log("IgnoreJudge");

// The reserved device names of Windows; such names cannot exist there, so they are never synced.
constexpr std::array<std::string_view, 22> kWindowsReserves = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool isWindowsReserve(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.size() > 4) return false;
  std::string upper = util::AsciiUpper(stem);
  return std::find(kWindowsReserves.begin(), kWindowsReserves.end(), upper) !=
         kWindowsReserves.end();
}

// The agent's own files are logged at a quieter level: the journals change on every pass.
bool isOwnName(std::string_view name) {
  size_t slash = name.rfind('/');
  return IsOwnFile(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

const std::vector<std::string_view>& ignoreFileJudeImpl::Patterns() {
  // Each expression must match a whole name: what it names is a whole name, a prefix (a name
  // that begins with it, ".*" at the end) or an extension (".*" at the head), so that a name that
  // merely contains such a text ("my.party.jpg", "info.nfo", "a._b") is synced. A "]" at the head
  // is a literal "]" the name must begin with.
  static const std::vector<std::string_view> patterns = {
      R"(.*\.__download__)",  // partial downloads beside their target
      R"(\..*)",              // dot-files, the folder's journals and lock file included
      R"(~\$.*)",             // office owner files
      R"(\.~lock.*)",         // office lock files
      R"(~.*\.tmp)",          // office temporary files
      R"(\]\.~.*)",
      R"(.*\.7z\.tmp)",  // 7-Zip temporary archives
      R"(.*__rar_.*)",   // WinRAR temporary files
      R"(\]Icon.*)",
      R"(\]\.DS_Store)",
      R"(\]\.ds_store)",
      R"(\._.*)",  // AppleDouble resource forks
      R"(\]Thumbs\.db)",
      R"(System Volume Information)",  // Windows volume folder
      R"(\]\.TemporaryItems)",
      R"(\]\.Trashes)",
      R"(\]\.DocumentRevisions-V100)",
      R"(\]\.Trash-.*)",
      R"(\.fseventd)",           // macOS event log
      R"(\.apdisk)",             // AirPort disk marker
      R"(\.directory)",          // KDE folder settings
      R"(.*\.part)",             // partial downloads
      R"(.*\.filepart)",         // partial transfers
      R"(.*\.crdownload)",       // Chromium partial downloads
      R"(.*\.kate-swp)",         // Kate swap files
      R"(.*\.gnucash\.tmp-.*)",  // GnuCash temporary files
      R"(.*\.synkron.*)",        // Synkron databases
      R"(.*\.sync\.ffs_db)",     // FreeFileSync databases
      R"(.*\.symform)",          // Symform files
      R"(.*\.symform-store)",    // Symform stores
      R"(.*\.fuse_hidden.*)",    // FUSE files deleted while open
      R"(.*\.unison)",           // Unison state
      R"(.*\.nfs.*)",            // NFS silly-renamed files
  };
  return patterns;
}

ignoreFileJudeImpl::ignoreFileJudeImpl()
    : all_(std::make_unique<re2::RE2::Set>(re2::RE2::Options(), re2::RE2::ANCHOR_BOTH)) {
  for (std::string_view p : Patterns()) {
    auto re = std::make_unique<re2::RE2>(p);
    SYNCAGENT_ASSERT(re->ok(), "ignore pattern does not compile");
    ignorePatterns_.push_back(std::move(re));
    std::string error;
    const int added = all_->Add(p, &error);
    SYNCAGENT_ASSERT(added >= 0, "ignore pattern does not compile");
  }
  const bool compiled = all_->Compile();
  SYNCAGENT_ASSERT(compiled, "ignore patterns do not compile together");
}

ignoreFileJudeImpl::~ignoreFileJudeImpl() = default;

bool ignoreFileJudeImpl::IsIgnored(std::string_view name) const {
  // A relative path is ignored when one of its components is.
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > start && isIgnoredName(name.substr(start, slash - start), name)) return true;
    start = slash + 1;
  }
  return false;
}

bool ignoreFileJudeImpl::isIgnoredName(std::string_view name, std::string_view path) const {
  if (isWindowsReserve(name)) {
    log.V(10).Debugf("ignore windows reserve name: %v, filename: %v",
                     name.substr(0, name.find('.')), path);
    return true;
  }
  // One pass of the combined automaton answers for every expression. Only a name it matches (or
  // one it could not decide: out of memory) is tried expression by expression, which names the
  // rule in the log.
  re2::RE2::Set::ErrorInfo info{};
  if (!all_->Match(name, nullptr, &info) && info.kind == re2::RE2::Set::kNoError) return false;
  for (size_t i = 0; i < ignorePatterns_.size(); ++i) {
    if (re2::RE2::FullMatch(name, *ignorePatterns_[i])) {
      log.V(isOwnName(path) ? 20 : 10)
          .Debugf("ignore: pattern: %v, filename: %v", Patterns()[i], path);
      return true;
    }
  }
  return false;
}

const IgnoreFileJudge& DefaultIgnoreFileJudge() {
  static const ignoreFileJudeImpl judge;
  return judge;
}

}  // namespace syncagent::fs
