// The flags parser, with the program's own flags: arguments are the input
// split at NUL bytes. Whatever parses, written back as -name=value, parses
// to the same values.
#include "flags/flags.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Names registered in both sets and written back after a successful parse.
const char* const kStrings[] = {"tpl", "server", "user", "pass", "editor", "config", "credential"};
const char* const kBools[] = {"login"};

korvi::flags::FlagSet NewSet() {
  korvi::flags::FlagSet set("korvi-mcp");
  for (const char* s : kStrings) set.String(s, "", "text");
  set.String("tpl", "templates", "template root");
  for (const char* b : kBools) set.Bool(b, false, "switch");
  set.Bool("login", true, "log in at start");
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Splits at each NUL: "a\0b" gives "a" and "b", an empty input gives one empty argument, and a
  // trailing NUL adds a final empty one.
  for (std::size_t from = 0;;) {
    const std::size_t nul = text.find('\0', from);
    args.emplace_back(text.substr(from, nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  auto set = NewSet();
  const auto outcome = set.Parse(args);
  (void)set.Usage();
  // An error must carry a message; any other non-OK outcome ends the run quietly.
  if (outcome.status == korvi::flags::ParseStatus::kError && outcome.message.empty()) std::abort();
  if (outcome.status != korvi::flags::ParseStatus::kOk) return 0;

  std::vector<std::string> back;
  for (const char* s : kStrings)
    if (set.IsSet(s)) back.push_back(std::string("-") + s + "=" + set.GetString(s));
  for (const char* b : kBools)
    if (set.IsSet(b))
      back.push_back(std::string("--") + b + "=" + (set.GetBool(b) ? "true" : "false"));
  // "--" ends the flags, so positional arguments that begin with "-" stay positional.
  back.push_back("--");
  back.insert(back.end(), set.Args().begin(), set.Args().end());
  auto again = NewSet();
  if (again.Parse(back).status != korvi::flags::ParseStatus::kOk) {
    std::fprintf(stderr, "the written-back flags do not parse\n");
    std::abort();
  }
  for (const char* s : kStrings)
    if (again.GetString(s) != set.GetString(s) || again.IsSet(s) != set.IsSet(s)) std::abort();
  for (const char* b : kBools)
    if (again.GetBool(b) != set.GetBool(b)) std::abort();
  if (again.Args() != set.Args()) std::abort();
  return 0;
}
