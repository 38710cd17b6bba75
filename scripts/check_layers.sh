#!/usr/bin/env bash
# Checks that every include of the house runs down the layers, never back up:
#
#   platform/ <- keyer/ <- server/ <- station/ <- app/
#
# - A product folder includes its own folder and the folders to its left, nothing else of the
#   house: never tests/ nor tools/.
# - A unit test beside the code (name_test.cpp) may also include the simulator (tools/) and the
#   test support of its own layer or below: tests/support/ (no product code), tests/platform/,
#   tests/keyer/, and so on.
# - tests/<layer>/ holds the test support that needs that layer: it includes the product up to
#   that layer and the test support below it; tests/support/ includes nothing of the product.
#   tests/chain/ (the whole chain, without a window) goes up to station/.
# - tools/ (the simulated WinKeyer) includes the core, never the window nor test support other
#   than tests/support/.
# - bench/, fuzz/ and dist/ sit above everything and may include anything.
# - The core (platform/, keyer/, server/, station/), tools/ and every tests/ folder but
#   tests/app/ never include Qt.
#
# Usage: check_layers.sh SOURCE_DIR. Prints each include that breaks a rule and exits 1 if there
# is one; a source file in a folder the check does not know is an error too, so that a new
# folder is given its place here. Run by CTest as the test IncludeLayers.
set -u
root=${1:?usage: check_layers.sh SOURCE_DIR}
cd "$root" || exit 2

# Every C++ source and header, leaving out build trees (any folder holding a CMakeCache.txt).
mapfile -d '' files < <(find . -type d \( -name .git -o -exec test -e '{}/CMakeCache.txt' \; \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0)
if ((${#files[@]} == 0)); then
  echo "check_layers: no sources under $root" >&2
  exit 2
fi

# A source outside the known folders is an error: its place in the layers has to be written here.
unknown=0
for file in "${files[@]}"; do
  case "${file#./}" in
    platform/* | keyer/* | server/* | station/* | app/* | tools/* | bench/* | fuzz/* | dist/*) ;;
    tests/support/* | tests/platform/* | tests/keyer/* | tests/server/* | tests/station/*) ;;
    tests/app/* | tests/chain/*) ;;
    *)
      echo "${file#./}: in no folder the layer check knows"
      unknown=1
      ;;
  esac
done

printf '%s\0' "${files[@]}" |
  xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' | awk '
BEGIN {
  n = split("platform keyer server station app", layer, " ")
  for (i = 1; i <= n; i++) rank[layer[i]] = i
  # The folders of the house: an include that starts with one of them is judged.
  split("platform keyer server station app tests tools bench fuzz dist", all, " ")
  for (i in all) house[all[i]] = 1
  bad = 0
}

# What `unit` may include, as a list of folder prefixes ("" for anything).
function allowed(unit,    parts, top, folder, up, list, i) {
  split(unit, parts, "/")
  top = parts[1]; folder = parts[2]
  sub(/:test$/, "", top)
  if (top == "bench" || top == "fuzz" || top == "dist") return ""
  if (top == "tools") return "platform/ keyer/ server/ station/ tools/ tests/support/"
  if (top == "tests") {
    if (folder == "support") return "tests/support/"
    up = folder == "chain" ? rank["station"] : rank[folder]
    list = "tests/support/ tools/"
    if (folder == "chain") list = list " tests/chain/"
  } else {
    up = rank[top]
    list = ""
    if (unit ~ /:test$/) list = "tests/support/ tools/"
  }
  for (i = 1; i <= up; i++) {
    list = list " " layer[i] "/"
    if (top == "tests" || unit ~ /:test$/) list = list " tests/" layer[i] "/"
  }
  sub(/^ +/, "", list)
  return list
}

function qt_free(unit) {
  return unit !~ /^(app|bench|fuzz|dist|tests\/app)/
}

{
  # grep -Hn: FILE:LINE:TEXT
  colon = index($0, ":"); file = substr($0, 3, colon - 3)  # drop the leading ./
  rest = substr($0, colon + 1); colon = index(rest, ":")
  line = substr(rest, 1, colon - 1); text = substr(rest, colon + 1)
  match(text, /[<"][^">]+[">]/)
  target = substr(text, RSTART + 1, RLENGTH - 2)

  split(file, parts, "/")
  top = parts[1]
  unit = top
  if (top == "tests") unit = "tests/" parts[2]
  else if (top in rank && file ~ /_test\.cpp$/) unit = top ":test"

  if (qt_free(unit) && target ~ /^(Qt[A-Za-z]*\/|Q[A-Z][A-Za-z]*$|q[a-z]+\.h$)/) {
    printf "%s:%s: %s includes Qt (%s); it must build without Qt\n", file, line, unit, target
    bad = 1
    next
  }

  split(target, tparts, "/")
  if (!(tparts[1] in house) || tparts[2] == "") next  # system, library or generated header
  list = allowed(unit)
  if (list == "") next
  ok = 0
  m = split(list, prefixes, " ")
  for (i = 1; i <= m; i++)
    if (prefixes[i] != "" && index(target, prefixes[i]) == 1) ok = 1
  if (!ok) {
    printf "%s:%s: %s may not include %s (it may include: %s)\n", file, line, unit, target, list
    bad = 1
  }
}

END { exit bad }
'
status=${PIPESTATUS[2]}
((unknown)) && status=1
if ((status == 0)); then
  echo "check_layers: ${#files[@]} files, every include runs down the layers"
fi
exit "$status"
