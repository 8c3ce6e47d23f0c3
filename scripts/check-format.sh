#!/bin/sh
# Fails when a C++ source of the project differs from what clang-format (the repository's
# .clang-format) would make of it, and lists the files. FIX=1 rewrites them instead.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
cf="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
if [ -z "$cf" ]; then
  echo "check-format: clang-format not found (scripts/install-deps.sh build clang-format-14)" >&2
  exit 2
fi
cd "$root"
# The files git tracks; a tree without git (a source tarball, a bare machine) is walked instead,
# leaving out the build directories and the .git directory.
if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files="$(git ls-files '*.cpp' '*.h')"
else
  files="$(find . \( -path './.git' -o -path './build*' \) -prune -o -type f \
    \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort)"
fi
files="$(echo "$files" | grep -v '^fuzz/compat/')"
if [ "${FIX:-0}" = 1 ]; then
  # shellcheck disable=SC2086
  "$cf" -i $files
  exit 0
fi
bad=""
for f in $files; do
  if ! "$cf" --dry-run --Werror "$f" >/dev/null 2>&1; then bad="$bad $f"; fi
done
if [ -n "$bad" ]; then
  echo "check-format: not formatted (FIX=1 scripts/check-format.sh rewrites them):" >&2
  for f in $bad; do echo "  $f" >&2; done
  exit 1
fi
echo "check-format: $(echo "$files" | wc -l) files formatted" >&2
