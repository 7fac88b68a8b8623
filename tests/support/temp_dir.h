// A temporary directory for one test (or one benchmark run): made fresh and private (mode 0700)
// under the machine's temporary directory ($TMPDIR, else /tmp) or a given parent when
// constructed, and removed with everything in it when destroyed, unless Keep() was called.
//
// Failure: the constructor throws std::runtime_error when the directory cannot be made (GoogleTest
// reports it as a failure of the test or fixture that made it); removal errors are ignored.
//
// Threads: an object is used by one thread at a time; distinct objects never share a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace syncagent::testsupport {

class TempDir {
 public:
  // A directory named "<prefix>-XXXXXX" with a unique suffix, in `parent` (empty: the machine's
  // temporary directory).
  explicit TempDir(std::string_view prefix = "syncagent-test",
                   const std::filesystem::path& parent = {});
  // Takes charge of an existing directory (one kept from an earlier TempDir): removed at the end
  // like one made here.
  static TempDir Adopt(std::filesystem::path existing);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path as text, for APIs that take strings.
  std::string String() const { return path_.string(); }
  // A path inside the directory; nothing is created.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Leaves the directory in place when this object ends (to reopen it, or to look into it).
  void Keep() { keep_ = true; }

 private:
  struct Adopted {};
  TempDir(Adopted, std::filesystem::path existing) : path_(std::move(existing)) {}
  void removeNow();

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace syncagent::testsupport
