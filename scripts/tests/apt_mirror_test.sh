#!/usr/bin/env bash
# Cases for scripts/apt_mirror.sh: each builds an apt configuration folder and states the mirror
# expected from it, or "FAIL" when the script must refuse with a message.
set -uo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/apt_mirror.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

# check NAME EXPECTED FILE=CONTENT...   (FILE relative to the apt folder)
check() {
  local name=$1 expected=$2 dir="$work/$1" out rc
  shift 2
  mkdir -p "$dir/sources.list.d"
  for spec in "$@"; do printf '%b' "${spec#*=}" > "$dir/${spec%%=*}"; done
  out=$("$script" "$dir" bookworm 2>"$dir.err"); rc=$?
  if [ "$expected" = FAIL ]; then
    if [ $rc -ne 0 ] && [ -z "$out" ] && grep -q "no apt source" "$dir.err"; then passed=$((passed + 1))
    else echo "FAIL $name: expected a refusal, got rc=$rc out='$out'"; failures=$((failures + 1)); fi
  elif [ $rc -eq 0 ] && [ "$out" = "$expected" ]; then passed=$((passed + 1))
  else echo "FAIL $name: expected '$expected', got rc=$rc out='$out' err='$(cat "$dir.err")'"; failures=$((failures + 1)); fi
}

check deb822 http://m.example/debian \
  "sources.list.d/debian.sources=Types: deb\nURIs: http://m.example/debian/\nSuites: bookworm bookworm-updates\nComponents: main\n\nTypes: deb\nURIs: http://m.example/debian-security\nSuites: bookworm-security\n"
check deb822_security_first http://m.example/debian \
  "sources.list.d/debian.sources=Types: deb\nURIs: http://m.example/debian-security\nSuites: bookworm-security\n\n# a comment\ntypes: deb-src deb\nuris:\n http://m.example/debian\nsuites: bookworm\n"
check deb822_disabled_and_src_only http://m.example/b \
  "sources.list.d/a.sources=Types: deb\nURIs: http://m.example/a\nSuites: bookworm\nEnabled: no\n\nTypes: deb-src\nURIs: http://m.example/s\nSuites: bookworm\n" \
  "sources.list.d/b.sources=Types: deb\nURIs: http://m.example/b\nSuites: bookworm-updates\n"
check one_line https://m.example/debian \
  "sources.list=# deb http://old.example/debian bookworm main\ndeb-src http://m.example/src bookworm main\ndeb http://m.example/debian-security bookworm-security main\ndeb [ arch=amd64 signed-by=/k.gpg ] https://m.example/debian bookworm main\n"
check one_line_in_list_file http://m.example/d \
  "sources.list.d/x.list=deb http://vendor.example/repo nodistro main\ndeb http://m.example/d/ bookworm-backports main\n"
check other_vendor_only FAIL \
  "sources.list=deb http://vendor.example/repo nodistro main\n"
check security_only FAIL \
  "sources.list.d/debian.sources=Types: deb\nURIs: http://m.example/debian-security\nSuites: bookworm-security\n"
check other_release FAIL \
  "sources.list=deb http://m.example/debian bullseye main\n"
check nothing FAIL

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
