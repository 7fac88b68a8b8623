// Holds the order of the libraries under src/ by check: a file may include headers of its own
// library and of the libraries below it, never of one beside or above it, and each library's
// CMakeLists declares every library it includes. Also holds that the headers the engines include
// keep SQLite, libcurl and the request pipeline behind the implementation.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <queue>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/read_file.h"

namespace {

namespace fs = std::filesystem;

// The order of ownership, lowest first. Libraries of the same rank sit beside each other and may
// not include one another.
const std::map<std::string, int> kRank = {
    {"util", 0},  {"platform", 1}, {"i18n", 2},   {"model", 2},    {"sdk", 3},
    {"store", 4}, {"fs", 4},       {"core", 5},   {"transfer", 6}, {"sync", 7},
    {"copy", 7},  {"shell", 8},    {"folder", 9}, {"api", 10},     {"app", 11},
};

// Whether a file of library `from` may include a header of library `to`.
bool mayInclude(const std::string& from, const std::string& to) {
  return from == to || kRank.at(to) < kRank.at(from);
}

const fs::path kSrc = fs::path(SYNCAGENT_SOURCE_DIR) / "src";

std::string readAll(const fs::path& p) { return syncagent::util::ReadFile(p).value_or(""); }

std::vector<std::string> libraries() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kSrc)) {
    if (e.is_directory()) out.push_back(e.path().filename().string());
  }
  return out;
}

// The libraries named by the `#include "lib/…"` lines of one file.
std::set<std::string> includedLibraries(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"([A-Za-z0-9_]+)/)re");
  std::set<std::string> out;
  std::istringstream lines(readAll(file));
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, kInclude) && kRank.count(m[1].str())) out.insert(m[1].str());
  }
  return out;
}

// Every name after DEPS in the library's CMakeLists (its target_link_libraries list).
std::set<std::string> declaredDependencies(const std::string& lib) {
  std::string text = readAll(kSrc / lib / "CMakeLists.txt");
  std::set<std::string> out;
  for (size_t at = text.find("DEPS"); at != std::string::npos; at = text.find("DEPS", at + 4)) {
    std::istringstream words(text.substr(at + 4, text.find(')', at) - at - 4));
    std::string w;
    while (words >> w) out.insert(w);
  }
  return out;
}

// Headers internal to their library, which alone may reach the third-party headers and the request
// pipeline that every other header keeps behind the implementation.
const std::set<std::string> kInternalHeaders = {
    "sdk/request.h",       // the request pipeline itself
    "sdk/v3_impl.h",       // the client's implementation, shared with the uploaders
    "store/connection.h",  // the SQLite connection
    "store/schema.h",      // table declarations run on a connection
    "store/resume_tables.h",
};

// Whether an included name is one the engine-facing headers must not reach.
bool isHiddenInclude(const std::string& name) {
  return name.starts_with("SQLiteCpp/") || name == "sqlite3.h" || name.starts_with("curl/") ||
         name == "sdk/request.h";
}

// Every name a file includes, with <> or "".
std::vector<std::string> includedNames(const fs::path& file) {
  static const std::regex kAny(R"re(^\s*#\s*include\s*[<"]([^>"]+)[>"])re");
  std::vector<std::string> out;
  std::istringstream lines(readAll(file));
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, kAny)) out.push_back(m[1].str());
  }
  return out;
}

// The chain of includes from `header` (relative to src/) to the first hidden include it reaches
// directly or through project headers, or nothing.
std::optional<std::string> hiddenIncludeReached(const std::string& header) {
  std::map<std::string, std::string> cameFrom = {{header, ""}};
  std::queue<std::string> todo;
  todo.push(header);
  auto chainTo = [&](std::string at) {
    std::string chain;
    for (; !at.empty(); at = cameFrom[at]) chain = at + (chain.empty() ? "" : " -> " + chain);
    return chain;
  };
  while (!todo.empty()) {
    std::string at = todo.front();
    todo.pop();
    for (const auto& name : includedNames(kSrc / at)) {
      if (isHiddenInclude(name)) return chainTo(at) + " -> " + name;
      if (cameFrom.count(name) || !fs::exists(kSrc / name)) continue;
      cameFrom[name] = at;
      todo.push(name);
    }
  }
  return std::nullopt;
}

TEST(IncludeOrder, EveryLibraryHasAPlaceInTheOrder) {
  for (const auto& lib : libraries()) {
    EXPECT_TRUE(kRank.count(lib)) << "src/" << lib << " has no place in the order of libraries";
  }
}

TEST(IncludeOrder, NoFileIncludesALibraryBesideOrAboveItsOwn) {
  std::vector<std::string> wrong;
  for (const auto& lib : libraries()) {
    if (!kRank.count(lib)) continue;
    for (const auto& e : fs::recursive_directory_iterator(kSrc / lib)) {
      auto ext = e.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      for (const auto& to : includedLibraries(e.path())) {
        if (!mayInclude(lib, to)) {
          wrong.push_back(fs::relative(e.path(), kSrc).string() + " includes " + to + "/");
        }
      }
    }
  }
  std::string list;
  for (const auto& w : wrong) list += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << "includes against the order of libraries:" << list;
}

TEST(IncludeOrder, EveryIncludedLibraryIsDeclaredInCMake) {
  for (const auto& lib : libraries()) {
    if (!kRank.count(lib)) continue;
    std::set<std::string> used;
    for (const auto& e : fs::recursive_directory_iterator(kSrc / lib)) {
      if (e.path().extension() == ".h" || e.path().extension() == ".cpp") {
        used.merge(includedLibraries(e.path()));
      }
    }
    used.erase(lib);
    auto declared = declaredDependencies(lib);
    for (const auto& to : used) {
      EXPECT_TRUE(declared.count(to))
          << "src/" << lib << " includes " << to << "/ but its CMakeLists does not link " << to;
    }
  }
}

TEST(IncludeOrder, TheRuleRefusesUpwardAndSidewaysIncludes) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"fs", "util", true},       // downwards
      {"fs", "fs", true},         // its own library
      {"fs", "store", false},     // beside it
      {"model", "i18n", false},   // beside it
      {"store", "core", false},   // above it
      {"util", "platform", false},
      {"folder", "shell", true},  // the folder manager owns the file-status server
      {"transfer", "sync", false},
      {"copy", "transfer", true},  // the copy engine runs on the transfer task kinds
      {"copy", "sync", false},     // the two engines sit beside each other
      {"sync", "copy", false},
      {"transfer", "copy", false},  // the transfer controller knows nothing of copy folders
      {"folder", "copy", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayInclude(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(IncludeOrder, EngineFacingHeadersKeepSqliteCurlAndThePipelineBehind) {
  for (const auto& h : kInternalHeaders) {
    EXPECT_TRUE(fs::exists(kSrc / h)) << h << " is named internal but does not exist";
  }
  std::vector<std::string> wrong;
  for (const auto& e : fs::recursive_directory_iterator(kSrc)) {
    if (e.path().extension() != ".h") continue;
    std::string header = fs::relative(e.path(), kSrc).generic_string();
    if (kInternalHeaders.count(header)) continue;
    if (auto chain = hiddenIncludeReached(header)) wrong.push_back(*chain);
  }
  std::string list;
  for (const auto& w : wrong) list += "\n  " + w;
  EXPECT_TRUE(wrong.empty())
      << "headers that are not internal reach SQLite, libcurl or the request pipeline (move the "
         "code behind the implementation):"
      << list;
}

TEST(IncludeOrder, TheHiddenIncludesAreRecognised) {
  EXPECT_TRUE(isHiddenInclude("SQLiteCpp/Database.h"));
  EXPECT_TRUE(isHiddenInclude("sqlite3.h"));
  EXPECT_TRUE(isHiddenInclude("curl/curl.h"));
  EXPECT_TRUE(isHiddenInclude("sdk/request.h"));
  EXPECT_FALSE(isHiddenInclude("sdk/api.h"));
  EXPECT_FALSE(isHiddenInclude("nlohmann/json.hpp"));
  EXPECT_FALSE(isHiddenInclude("store/connection_settings.h"));
}

}  // namespace
