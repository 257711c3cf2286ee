#!/usr/bin/env bash
# Checks the C++ lines (.cc, .h) a change writes against .clang-format:
# the lines that differ from the merge base with origin/main (committed or
# not, and whole files git does not track yet), or, in a clone without
# origin/main or on that base itself (a CI checkout of main), the lines of
# the last commit. The tree is not formatted as a whole and is never
# reformatted at once, so only what a change writes must conform; the check
# runs `clang-format --dry-run --Werror` on each changed file with the
# changed lines as its --lines. Without clang-format it is skipped with a
# note.
#   tools/check_format.sh [BASE]   (BASE: a commit to compare with instead)
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "format check skipped: $CLANG_FORMAT is not installed (Debian package clang-format)"
  exit 0
fi

base=${1:-}
if [[ -z $base ]] && git rev-parse -q --verify origin/main >/dev/null; then
  base=$(git merge-base HEAD origin/main)
  # On the base itself (main, in CI) with nothing uncommitted, the change is
  # the last commit.
  if [[ $(git rev-parse "$base") == $(git rev-parse HEAD) ]] && git diff --quiet HEAD; then base=; fi
fi
untracked=()
if [[ -n $base ]]; then
  diff_args=("$base")
  while IFS= read -r file; do untracked+=("$file"); done < <(git ls-files --others --exclude-standard -- '*.cc' '*.h')
  what="since $(git rev-parse --short "$base")"
elif git rev-parse -q --verify HEAD~1 >/dev/null; then
  diff_args=(HEAD~1 HEAD)
  what="in the last commit"
elif [[ $(git rev-parse --is-shallow-repository) == true ]]; then
  echo "format check skipped: a shallow clone holds no parent of HEAD to compare with"
  exit 0
else
  diff_args=(4b825dc642cb6eb9a060c64bf8c3aa1ceda52fc5 HEAD)  # the empty tree: the first commit
  what="in the first commit"
fi

# One line per file: the file, then its changed lines as --lines=FIRST:LAST.
changes=$(git diff -U0 --no-color --no-renames --diff-filter=d "${diff_args[@]}" -- '*.cc' '*.h' | awk '
  /^\+\+\+ b\// { if (file != "") print file ranges; file = substr($0, 7); ranges = ""; next }
  /^@@ / {
    split($3, added, ",")
    first = substr(added[1], 2); count = (2 in added) ? added[2] : 1
    if (count > 0) ranges = ranges " --lines=" first ":" (first + count - 1)
  }
  END { if (file != "") print file ranges }')
for file in "${untracked[@]}"; do changes+=$'\n'"$file"; done

checked=0 failed=0
while read -r file lines; do
  [[ -n $file && -f $file ]] || continue
  # shellcheck disable=SC2086  # the --lines arguments split on purpose
  [[ -n $lines ]] || [[ " ${untracked[*]} " == *" $file "* ]] || continue
  checked=$((checked + 1))
  "$CLANG_FORMAT" --dry-run --Werror $lines "$file" || failed=$((failed + 1))
done <<<"$changes"
echo "format check: $checked C++ files with lines written $what"
if ((failed)); then
  echo "format check failed in $failed files: format the lines named above (clang-format -i --lines=FIRST:LAST FILE)" >&2
  exit 1
fi
