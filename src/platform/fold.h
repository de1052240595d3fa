// Case-insensitive comparison of names as Windows compares file names: the
// system's ordinal rule (CompareStringOrdinal with ignore-case, one upper-case
// table, no locale). On POSIX systems, where names never fold, the same
// functions fold ASCII letters only, so that the Windows path rules can be
// exercised there.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace korvi::platform {

// True when the UTF-8 names are equal apart from case.
bool EqualFoldOrdinal(std::string_view a, std::string_view b);

// A key equal for exactly the names that EqualFoldOrdinal finds equal (the
// upper-case form), for maps and lock tables.
std::string FoldOrdinal(std::string_view s);

}  // namespace korvi::platform
