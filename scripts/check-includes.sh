#!/usr/bin/env bash
# Fails when a file includes a header of a folder that include-rules.txt does
# not allow for the file's folder: the layers point one way. Both spellings
# count: "dxtrade/client.h" and <dxtrade/client.h> reach the same header, since
# core/src is an include root of the library.
#
#   bash scripts/check-includes.sh [TREE]      (TREE: the checkout, by default this one)
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"

# The top folders of the library: an angle-bracket include that names a file
# below one of them is one of ours (<net/if.h> of the system is not).
tops=$(find core/src -mindepth 1 -maxdepth 1 -type d -printf '%f ')

awk -v tops="$tops" '
  BEGIN {
    n = split(tops, list, " ")
    for (i = 1; i <= n; i++) ours[list[i]] = 1
  }
  function exists(path,    line, status) {
    status = (getline line < path)
    close(path)
    return status >= 0
  }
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
  best != "" && /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    header = $0
    sub(/^[^"<]*["<]/, "", header)
    angle = (substr($0, index($0, "include") + 7) ~ /^[ \t]*</)
    sub(angle ? ">.*$" : "\".*$", "", header)
    if (index(header, "/") == 0) next   # a file of the same folder, or not ours
    top = substr(header, 1, index(header, "/") - 1)
    if (angle && !((top in ours) && exists("core/src/" header))) next   # a third party
    if (index(rule, " " top " ") == 0) {
      allowed = rule; sub(/ $/, "", allowed)
      shown = angle ? "<" header ">" : "\"" header "\""
      printf "%s:%d: includes %s, but %s may include only:%s\n", FILENAME, FNR, shown, best, allowed
      bad++
    }
  }
  END {
    if (bad) { printf "%d include(s) against include-rules.txt\n", bad; exit 1 }
  }
' include-rules.txt $(find core/src cli/src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
echo "Includes follow include-rules.txt."
