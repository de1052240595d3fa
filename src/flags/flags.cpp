#include "flags/flags.h"

#include <cstdio>

namespace korvi::flags {
namespace {

// The accepted spellings of a boolean value.
bool parseBool(const std::string& s, bool& out) {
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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8Len(const std::string& s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A text in double quotes: quotes and backslashes escaped, control bytes and
// invalid UTF-8 written as escapes, other characters as they are.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = utf8Len(s, i)) {
        out.append(s, i, n);
        i += n;
        continue;
      }
    }
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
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
    boolBeforeRest_ = f.isBool && !hasValue ? name : "";
    if (f.isBool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      f.value = b ? "true" : "false";
    } else {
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
  if (i > 0 && args[i - 1] == "--") boolBeforeRest_.clear();
  return ParseOutcome{};
}

std::string FlagSet::IgnoredArgsWarning() const {
  if (rest_.empty()) return "";
  std::string line = "warning: ignoring arguments after the flags:";
  for (const auto& a : rest_) {
    line += ' ';
    line += quote(a);
  }
  bool b = false;
  if (!boolBeforeRest_.empty() && parseBool(rest_.front(), b)) {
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
      line += " (default " + quote(f.defText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace korvi::flags
