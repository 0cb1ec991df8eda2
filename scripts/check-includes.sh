#!/usr/bin/env bash
# Fails when a file includes a header of a folder that include-rules.txt does
# not allow for the file's folder: the layers point one way.
#
#   bash scripts/check-includes.sh [TREE]      (TREE: the checkout, by default this one)
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"

awk '
  # First file: the table. Folder -> allowed top folders.
  FNR == NR {
    sub(/#.*/, "")
    if ($0 !~ /:/) next
    folder = $1; sub(/:$/, "", folder)
    rules[folder] = " " substr($0, index($0, ":") + 1) " "
    gsub(/[ \t]+/, " ", rules[folder])
    next
  }
  FNR == 1 {
    # The longest folder with a rule that holds the file.
    rule = ""; best = ""
    for (folder in rules)
      if (index(FILENAME, folder "/") == 1 && length(folder) > length(best)) best = folder
    if (best != "") rule = rules[best]
  }
  best != "" && /^[ \t]*#[ \t]*include[ \t]*"/ {
    header = $0
    sub(/^[^"]*"/, "", header); sub(/".*$/, "", header)
    if (index(header, "/") == 0) next   # a file of the same folder
    top = substr(header, 1, index(header, "/") - 1)
    if (index(rule, " " top " ") == 0) {
      allowed = rule; sub(/ $/, "", allowed)
      printf "%s:%d: includes \"%s\", but %s may include only:%s\n", FILENAME, FNR, header, best, allowed
      bad++
    }
  }
  END {
    if (bad) { printf "%d include(s) against include-rules.txt\n", bad; exit 1 }
  }
' include-rules.txt $(find core/src cli/src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
echo "Includes follow include-rules.txt."
