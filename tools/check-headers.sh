#!/usr/bin/env bash
# Compiles each of the project's headers on its own (a one-line file that includes it, syntax
# only), in parallel: the libraries and programs compile their files in batches, where a header
# that misses an include still compiles when an earlier file of the batch brought it in.
# Usage: tools/check-headers.sh [header...] (every header of the repository when none), after a
# build in build/plain (the one ./test.sh makes) or build/release (the one ./run.sh makes),
# whose compile commands give the include folders and definitions; build/plain when both exist,
# since only it compiles the tests. A header that fails is named with the compiler's first error.
set -euo pipefail
headers=()
for header in "$@"; do
  [ -f "$header" ] || { echo "no header $header" >&2; exit 2; }
  headers+=("$(realpath --relative-to="$(dirname "$0")/.." "$header")")
done
cd "$(dirname "$0")/.."
if [ ${#headers[@]} -eq 0 ]; then
  mapfile -t headers < <(git ls-files '*.h')
fi
build=
for candidate in build/plain build/release; do
  if [ -f "$candidate/compile_commands.json" ]; then
    build=$candidate
    break
  fi
done
if [ -z "$build" ]; then
  echo "no build/plain or build/release to take the compile commands from: run ./test.sh or" \
    "./run.sh first" >&2
  exit 2
fi
commands="$build/compile_commands.json"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

# The include folders and definitions of every compile command, each once, as the compiler's
# options file: a header is checked with what any file that includes it may have.
options=$(mktemp)
trap 'rm -f "$options"' EXIT
python3 - "$commands" >"$options" <<'PY'
import json, shlex, sys
seen, defined = set(), set()
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    for i, word in enumerate(words):
        option = None
        if word in ("-I", "-isystem") and i + 1 < len(words):
            option = [word, words[i + 1]]
        elif word.startswith("-I") and len(word) > 2:
            option = [word]
        elif word.startswith("-D") and not word.endswith("_EXPORTS"):
            name = word[2:].split("=", 1)[0]
            if name in defined:
                continue
            defined.add(name)
            option = [word]
        if option and tuple(option) not in seen:
            seen.add(tuple(option))
            print(" ".join(shlex.quote(o) for o in option))
PY

# Each failing header as "<header>: <the compiler's first error>", one line.
export compiler options
failures=$(printf '%s\n' "${headers[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'out=$(printf "#include \"%s\"\n" "$1" |
     "$compiler" -std=c++20 -fsyntax-only "@$options" -x c++ - 2>&1) ||
   echo "$1: $(printf "%s\n" "$out" | grep -m1 "error:" || printf "%s\n" "$out" | head -n1)"' \
  sh {})
if [ -n "$failures" ]; then
  echo "these headers do not compile on their own (with $build's compile commands):"
  sed 's/^/  /' <<<"$failures" | sort
  exit 1
fi
echo "${#headers[@]} headers compile on their own (with $build's compile commands)"
