// The Windows path rules of the workspace, as pure text functions: the root
// in Windows form (drive letter or \\server\share, backslashes), the names
// that Windows would turn into something else, and containment compared
// case-insensitively by the system's ordinal rule. Built on every platform
// so that they are tested everywhere; path_win32.cpp uses them.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvi::platform::winpath {

// Length of the volume at the start of `p`: 2 for "C:", the length of
// "\\server\share" for a UNC path ("/" or "\" as separators), else 0.
std::size_t VolumeLength(std::string_view p);

// True for a path with a volume and a root: "C:\x", "C:/x", "\\server\share".
bool IsAbs(std::string_view p);

// Lexical cleaning in Windows form: the volume kept (UNC separators as "\"),
// "/" becomes "\", runs of separators collapse, "." elements go, ".." folds
// (never above the volume's root), no trailing "\" except at the root.
std::string Clean(std::string_view p);

// The absolute root that `dir` names, taken from the absolute working
// directory `cwd`: "C:\x", "C:/x" and "\\server\share\t" stand as they are,
// "\x" takes the volume of `cwd`, "C:x" the working directory when `cwd` is
// on C: (else C:'s root), a relative name goes below `cwd`. Cleaned.
Result<std::string> AbsRoot(std::string_view dir, std::string_view cwd);

// Refuses a workspace-relative path ("/" separators, already cleaned) with
// an element that Windows would not store under that name: a ":" (a data
// stream, or a drive in "C:x"), a device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, CONIN$, CONOUT$, with or without an extension), a name ending in
// a dot or a space, one of <>"|?* or a control character.
Result<void> CheckNames(std::string_view rel);

// The lexical relative path from `base` to `targ` (both absolute; each is
// cleaned first), names and volumes compared case-insensitively; false when
// the volumes differ.
bool RelPath(std::string_view base, std::string_view targ, std::string& out);

}  // namespace korvi::platform::winpath
