// Ignore rules: which local names and relative paths the sync never touches.
//
// A name is ignored when the part before its first "." (the whole name when it has no "." or
// begins with one), upper-cased, is a reserved Windows device name (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9), or when one of 33 fixed regular expressions matches the whole name (dot-files,
// partial downloads, office lock files, editor swap files, other sync tools' files, ...): each
// names a whole name, a prefix or an extension, never a text met anywhere inside a name. A
// relative path is ignored when one of its components is. The folder's own journal files start
// with a dot and are therefore ignored.
//
// Thread-safety: immutable after construction; IsIgnored may be called from any thread.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string_view>
#include <vector>

namespace syncagent::fs {

class IgnoreFileJudge {
 public:
  virtual ~IgnoreFileJudge() = default;
  // `name` is a bare file name or a path relative to the folder root.
  virtual bool IsIgnored(std::string_view name) const = 0;
};

class ignoreFileJudeImpl final : public IgnoreFileJudge {
 public:
  ignoreFileJudeImpl();
  ~ignoreFileJudeImpl() override;
  bool IsIgnored(std::string_view name) const override;

  // The expressions, in the order they are tried.
  static const std::vector<std::string_view>& Patterns();

 private:
  bool isIgnoredName(std::string_view name, std::string_view path) const;

  std::vector<std::unique_ptr<re2::RE2>> ignorePatterns_;
  std::unique_ptr<re2::RE2::Set> all_;  // every expression in one automaton
};

// The process-wide rules, built on first use.
const IgnoreFileJudge& DefaultIgnoreFileJudge();

}  // namespace syncagent::fs
