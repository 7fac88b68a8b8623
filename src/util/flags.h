// The command-line option parser of every program here, in the single-dash style: "-name value",
// "-name=value", a bare boolean "-name" (or "-name=false"), "--name" as well as "-name"; parsing
// stops at the first argument that is not an option ("-" alone, or not starting with "-"), and
// after "--". A refused argument ends the parse with an error that names it; its wording is the
// Go flag package's unless the program supplies its own.
// Thread-safety: one thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace syncagent::util {

class FlagSet {
 public:
  // `set` receives the option's text and returns an error for a refused value.
  using Setter = std::function<Error(std::string_view)>;

  // Why Parse refused an argument.
  enum class Refusal {
    kBadSyntax,   // "---x", "-=x": `arg` is the argument as written
    kUndefined,   // an option that is not registered: `arg` is its name
    kNoValue,     // the last argument is an option that needs a value: `arg` is its name
    kBadBoolean,  // a boolean option's "=value" refused by its setter
    kBadValue,    // any other option's value refused by its setter
  };
  // The text of a refusal: its kind, the option's name (or the argument), the value given (for
  // the last two kinds) and the setter's error.
  using Wording = std::function<std::string(Refusal kind, std::string_view arg,
                                            std::string_view value, const Error& cause)>;

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool* out, bool def, std::string help);
  void String(std::string name, std::string* out, std::string def, std::string help);
  void Int64(std::string name, int64_t* out, int64_t def, std::string help);
  // `type` is shown in the usage ("int", "value", ...); `def` is the default as text.
  void Custom(std::string name, bool isBool, std::string type, std::string def, std::string help,
              Setter set);

  // Replaces the default wording of refusals ("flag provided but not defined: -x", ...).
  void SetWording(Wording wording) { wording_ = std::move(wording); }

  // The texts of Usage in another language: `header` is given the program's name, `help` an
  // option's name and its registered help, `defaultNote` the default as shown ("\"x\"", "5");
  // an empty function keeps the registered wording.
  struct UsageWording {
    std::function<std::string(const std::string& program)> header;
    std::function<std::string(const std::string& name, const std::string& help)> help;
    std::function<std::string(const std::string& shownDefault)> defaultNote;
  };
  void SetUsageWording(UsageWording wording) { usageWording_ = std::move(wording); }

  // Parses the arguments (without the program name). On failure the error says why
  // ("flag provided but not defined: -x"); "-h" and "-help" give ErrHelp unless registered.
  Error Parse(const std::vector<std::string>& args);
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and every option, sorted by name, with its type, help and default.
  std::string Usage() const;

  static const Error ErrHelp;

 private:
  struct Flag {
    bool isBool;
    std::string type, def, help;
    Setter set;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  Wording wording_;
  UsageWording usageWording_;
};

// Parses an integer as the command line writes it: decimal, or with a 0x, 0o, 0b or 0 prefix.
Result<int64_t> ParseInt(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> ParseBool(std::string_view text);

}  // namespace syncagent::util
