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
  // A "]" at the head of an expression is a literal "]" the name must contain.
  static const std::vector<std::string_view> patterns = {
      R"(.*\.__download__)",           // 1: partial downloads beside their target
      R"(^\.)",                        // 2: dot-files, the folder's journals and lock file included
      R"(/\.)",                        // 3: a dot-component inside a relative path
      R"(~\$.*)",                      // 4
      R"(\.~lock.*)",                  // 5
      R"(~.*\.tmp)",                   // 6
      R"(]\.~.*)",                     // 7
      R"(.*.7z.tmp)",                  // 8
      R"(.*__rar_*)",                  // 9
      R"(]Icon*)",                     // 10
      R"(].DS_Store)",                 // 11
      R"(].ds_store)",                 // 12
      R"(\._+)",                       // 13
      R"(]Thumbs.db)",                 // 14
      R"(System Volume Information)",  // 15
      R"(].TemporaryItems)",           // 16
      R"(].Trashes)",                  // 17
      R"(].DocumentRevisions-V100)",   // 18
      R"(].Trash-*)",                  // 19
      R"(\.fseventd)",                 // 20
      R"(\.apdisk)",                   // 21
      R"(\.directory)",                // 22
      R"(.*\.part)",                   // 23
      R"(.*\.filepart)",               // 24
      R"(.*\.crdownload)",             // 25
      R"(.*\.kate-swp)",               // 26
      R"(.*\.gnucash.tmp-*)",          // 27
      R"(.*\.synkron.*)",              // 28
      R"(.*\.sync.ffs_db)",            // 29
      R"(.*\.symform)",                // 30
      R"(.*\.symform-store)",          // 31
      R"(.*\.fuse_hidden*)",           // 32
      R"(.*\.unison)",                 // 33
      R"(.*\.nfs*)",                   // 34
  };
  return patterns;
}

ignoreFileJudeImpl::ignoreFileJudeImpl()
    : all_(std::make_unique<re2::RE2::Set>(re2::RE2::Options(), re2::RE2::UNANCHORED)) {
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
  if (isWindowsReserve(name)) {
    log.V(10).Debugf("ignore windows reserve name: %v, filename: %v",
                     name.substr(0, name.find('.')), name);
    return true;
  }
  // One pass of the combined automaton answers for every expression. Only a name it matches (or
  // one it could not decide: out of memory) is tried expression by expression, which names the
  // rule in the log.
  re2::RE2::Set::ErrorInfo info{};
  if (!all_->Match(name, nullptr, &info) && info.kind == re2::RE2::Set::kNoError) return false;
  for (size_t i = 0; i < ignorePatterns_.size(); ++i) {
    if (re2::RE2::PartialMatch(name, *ignorePatterns_[i])) {
      log.V(isOwnName(name) ? 20 : 10)
          .Debugf("ignore: pattern: %v, filename: %v", Patterns()[i], name);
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
