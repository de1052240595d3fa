// A small command-line flag parser with text and boolean flags.
//
// Syntax: "-name value", "-name=value", "--name value", "--name=value"; a
// boolean flag given alone means true and takes a value only after "="
// (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False). Parsing stops at
// the first argument that is not a flag (no leading "-", or exactly "-");
// "--" alone ends the flags and is consumed. "-h", "-help" and "--help" ask
// for help unless a flag of that name is defined. A flag given twice keeps
// its last value. Not thread-safe: parse once at start-up.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvi::flags {

enum class ParseStatus {
  kOk,     // all flags read; Args() holds what follows them
  kHelp,   // help was asked for: print Usage() and exit 0
  kError,  // bad command line: print the message and Usage(), exit 2
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  std::string message;  // the error text when status is kError
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag. Declaring the same name twice replaces the first.
  void String(const std::string& name, const std::string& def, const std::string& help);
  void Bool(const std::string& name, bool def, const std::string& help);

  // Parses the arguments that follow the program name.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // The current value of a declared flag (its default until set); an
  // undeclared name gives "" / false.
  std::string GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // True when the flag appeared on the command line.
  bool IsSet(const std::string& name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // For a program that takes no arguments: one line naming the arguments
  // left after the flags as ignored, with a hint when the first of them
  // follows a boolean flag given alone; "" when there are none.
  std::string IgnoredArgsWarning() const;

  // "Usage of <program>:" and every flag, sorted by name, with its help text
  // and default, then the footer.
  std::string Usage() const;
  // Text that Usage() ends with (e.g. the environment variables).
  void SetFooter(std::string footer) { footer_ = std::move(footer); }

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string defText;  // default as text ("true", "templates")
    std::string value;    // current value as text
    bool set = false;
  };

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string footer_;
  std::string boolBeforeRest_;  // a boolean flag given alone just before rest_
};

}  // namespace korvi::flags
