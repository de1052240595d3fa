#!/usr/bin/env bash
# Naming of types and functions: clang-tidy-19's readability-identifier-naming
# with the rules in .clang-tidy (Google C++ style: types and functions
# PascalCase), over the code of src/, tests/, fuzz/, bench/ and the stand-in's
# devserver/.
#
#   scripts/naming.sh          list every name that breaks the rules; exit 1
#                              when there is one
#   scripts/naming.sh --fix    rename them, with every use, then clang-format
#                              the files it changed
#
# Every file is read with the flags it is built with: through the default
# preset's compile database, the fuzz preset's (the fuzz targets), the bench
# preset's (the benchmarks) and the Windows preset's (the batches that hold a
# *_win32.cpp file or code under _WIN32), each configured here without
# building in build-naming/PRESET as a unity build: one clang-tidy run reads a
# batch of a module's files, so the library headers are parsed once per batch,
# not once per file. The stand-in's files (devserver/) are judged with the same
# rules, each from the database of the preset that builds it.
# JOBS (default 2) clang-tidy processes run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=check
case ${1:-} in
  --fix) mode=fix ;;
  "") ;;
  *)
    echo "usage: scripts/naming.sh [--fix]" >&2
    exit 2
    ;;
esac
tidy=${CLANG_TIDY:-clang-tidy-19}
apply=${CLANG_APPLY_REPLACEMENTS:-clang-apply-replacements-19}
command -v "$tidy" >/dev/null || {
  echo "naming.sh: $tidy not found (scripts/setup.sh installs it)" >&2
  exit 2
}

for preset in default windows fuzz bench; do
  cmake --preset "$preset" -B "build-naming/$preset" -DCMAKE_UNITY_BUILD=ON -DKORVI_PCH=OFF >/dev/null
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "DATABASE FILE" lines: each file once, from the database that judges it.
python3 - "$root" >"$tmp/units" <<'EOF'
import json, os, sys
root = sys.argv[1]
def files(db):
    with open(os.path.join(root, db, "compile_commands.json")) as f:
        for e in json.load(f):
            yield os.path.normpath(os.path.join(e["directory"], e["file"]))
def included(path):
    # The files a unity file of a build folder includes; a source, itself.
    if os.path.basename(path).startswith("unity_") and os.sep + "Unity" + os.sep in path:
        with open(path) as f:
            return [l.split('"')[1] for l in f if l.startswith("#include \"")]
    return [path]
def ours(path, dirs):
    def one(p):
        rel = os.path.relpath(p, root)
        return rel.split(os.sep)[0] in dirs and not rel.startswith("third_party")
    inc = included(path)
    return bool(inc) and all(one(i) for i in inc)
def windows(path):
    for p in included(path):
        with open(p, encoding="utf-8", errors="replace") as f:
            if p.endswith("_win32.cpp") or "_WIN32" in f.read():
                return True
    return False
seen = set()
def emit(db, path):
    if (db, path) not in seen:
        seen.add((db, path))
        print(db, path)
for p in files("build-naming/default"):
    if ours(p, {"src", "tests", "devserver"}):
        emit("build-naming/default", p)
for p in files("build-naming/windows"):
    if ours(p, {"src", "tests", "devserver"}) and windows(p):
        emit("build-naming/windows", p)
# The fuzz targets and the benchmarks, ours and the stand-in's load generator.
for db, top in (("build-naming/fuzz", "fuzz"), ("build-naming/bench", "bench")):
    for p in files(db):
        if ours(p, {top}) or ours(p, {"devserver"}) and all(
            os.path.relpath(i, root).startswith(f"devserver/{top}/") for i in included(p)
        ):
            emit(db, p)
EOF

mkdir "$tmp/fixes"
export tidy tmp
# shellcheck disable=SC2016
awk '{ print NR, $1, $2 }' "$tmp/units" |
  xargs -P "${JOBS:-2}" -L 1 sh -c '"$tidy" -p "$2" --quiet --extra-arg=-Wno-unknown-warning-option \
    --export-fixes="$tmp/fixes/$1.yaml" "$3" >/dev/null 2>"$tmp/fixes/$1.err" ||
    { grep -q " error: " "$tmp/fixes/$1.err" && { echo "naming.sh: clang-tidy could not read $3:"; grep " error: " "$tmp/fixes/$1.err" | head -5; exit 255; }; true; }' sh

# Keep the findings on names declared in our code; one per declaration.
python3 - "$root" "$tmp/fixes" "$mode" <<'EOF'
import glob, os, sys, yaml
root, fixes, mode = sys.argv[1], sys.argv[2], sys.argv[3]
judged = ("src", "tests", "fuzz", "bench", "devserver")
found = {}
for name in sorted(glob.glob(os.path.join(fixes, "*.yaml"))):
    with open(name) as f:
        doc = yaml.safe_load(f) or {}
    kept = []
    for d in doc.get("Diagnostics") or []:
        if d.get("DiagnosticName") != "readability-identifier-naming":
            continue
        m = d["DiagnosticMessage"]
        rel = os.path.relpath(m["FilePath"], root)
        if rel.split(os.sep)[0] not in judged:
            continue
        kept.append(d)
        with open(m["FilePath"], "rb") as src:
            line = src.read()[: m["FileOffset"]].count(b"\n") + 1
        found[(rel, line)] = m["Message"]
    doc["Diagnostics"] = kept
    with open(name, "w") as f:
        yaml.safe_dump(doc, f)
for (rel, line), msg in sorted(found.items()):
    print(f"{rel}:{line}: {msg}")
if mode == "check" and found:
    print(f"naming.sh: {len(found)} names break the naming rules (scripts/naming.sh --fix renames them)")
    sys.exit(1)
EOF

if [ "$mode" = fix ]; then
  "$apply" "$tmp/fixes"
  git diff --name-only -- src tests fuzz bench devserver | grep -E '\.(h|cpp)$' | xargs -r clang-format -i
fi
