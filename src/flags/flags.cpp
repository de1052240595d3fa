/*
 * Declares text and boolean flags in a name-sorted map that keeps every value as text, then reads
 * a command line into it in one pass. Parse stops at the first non-flag argument and keeps the
 * rest for Args(), noting a boolean flag given alone just before it so that IgnoredArgsWarning can
 * add a hint. Flags must be declared before Parse; the getters then read the stored text, so a
 * boolean is true only when its text is exactly "true".
 */
#include "flags/flags.h"

#include "base/text.h"

namespace korvi::flags {
namespace {

// The accepted spellings of a boolean value.
bool ParseBool(const std::string& s, bool& out) {
  // Only these twelve spellings are accepted; "yes" or "on" fail and leave out unchanged.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
  // The value starts as the default and set as false, so IsSet tells a default apart from the same
  // value given explicitly.
  flags_[name] = Flag{.isBool = false, .help = help, .defText = def, .value = def, .set = false};
}

void FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  std::string text = def ? "true" : "false";
  flags_[name] = Flag{.isBool = true, .help = help, .defText = text, .value = text, .set = false};
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string msg) { return ParseOutcome{ParseStatus::kError, std::move(msg)}; };
  std::size_t i = 0;
  rest_.clear();
  boolBeforeRest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // Stops at a non-flag argument, including a lone "-" or an empty string.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" sets a to "b=c", and "-a=" gives an explicit empty
    // value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return ParseOutcome{ParseStatus::kHelp, ""};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // Overwritten at every flag, so it names a boolean only when that flag was read last and had
    // no "=".
    boolBeforeRest_ = f.isBool && !hasValue ? name : "";
    if (f.isBool) {
      bool b = true;
      if (hasValue && !ParseBool(value, b)) {
        return fail("invalid boolean value " + Quote(value, QuoteStyle::kControls) + " for -" +
                    name + ": parse error");
      }
      f.value = b ? "true" : "false";
    } else {
      // The next argument is taken as the value even if it starts with '-', e.g. "-o -v" sets o to
      // "-v".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      f.value = value;
    }
    f.set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // After an explicit "--" the remaining arguments were set apart by the user, so no hint is
  // given.
  if (i > 0 && args[i - 1] == "--") boolBeforeRest_.clear();
  return ParseOutcome{};
}

std::string FlagSet::IgnoredArgsWarning() const {
  if (rest_.empty()) return "";
  std::string line = "warning: ignoring arguments after the flags:";
  for (const auto& a : rest_) {
    line += ' ';
    line += Quote(a, QuoteStyle::kControls);
  }
  bool b = false;
  // e.g. "-v true" leaves rest_ as ["true"] and adds the hint to write -v=true.
  if (!boolBeforeRest_.empty() && ParseBool(rest_.front(), b)) {
    line += " (a boolean flag takes its value after \"=\", as in -" + boolBeforeRest_ + "=" +
            rest_.front() + ")";
  }
  return line;
}

std::string FlagSet::GetString(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? "" : it->second.value;
}

bool FlagSet::GetBool(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.value == "true";
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter flag without a type fits on its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (f.isBool && f.defText == "true") {
      line += " (default true)";
    } else if (!f.isBool && !f.defText.empty()) {
      line += " (default " + Quote(f.defText, QuoteStyle::kControls) + ")";
    }
    out += line + "\n";
  }
  return out + footer_;
}

}  // namespace korvi::flags
