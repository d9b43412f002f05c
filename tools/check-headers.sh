#!/usr/bin/env bash
# Compiles each of the project's headers on its own (a one-line file that includes it, syntax
# only), in parallel: the libraries and programs compile their files in batches, where a header
# that misses an include still compiles when an earlier file of the batch brought it in.
# Usage: tools/check-headers.sh [build folder], after a build there (by default build/plain, the
# one ./test.sh makes; its compile commands give the include folders and definitions).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
commands="$build/compile_commands.json"
if [ ! -f "$commands" ]; then
  echo "no $commands: build there first (./test.sh makes build/plain)" >&2
  exit 2
fi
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

export compiler options
failures=$(git ls-files '*.h' | xargs -P "$(nproc)" -I{} sh -c \
  'printf "#include \"%s\"\n" "$1" | "$compiler" -std=c++20 -fsyntax-only "@$options" -x c++ - \
     >/dev/null 2>&1 || echo "$1"' sh {})
if [ -n "$failures" ]; then
  echo "these headers do not compile on their own (compile one to see why):"
  printf '  %s\n' $failures
  exit 1
fi
echo "$(git ls-files '*.h' | wc -l) headers compile on their own"
