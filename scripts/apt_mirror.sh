#!/usr/bin/env bash
# Prints the Debian archive mirror that this machine's own apt sources use, read from the deb822
# files (/etc/apt/sources.list.d/*.sources) and the one-line forms (/etc/apt/sources.list and
# /etc/apt/sources.list.d/*.list). Only a binary ("deb") entry of the release's own suite or its
# -updates/-backports suites counts, so security archives and other vendors' repositories are
# never taken for it. Exits 1 with a message on stderr when no source names such a mirror.
#   scripts/apt_mirror.sh [APT_ETC_DIR [CODENAME]]   (defaults: /etc/apt and this release's)
set -euo pipefail

etc=${1:-/etc/apt}
codename=${2:-}
if [ -z "$codename" ] && [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
if [ -z "$codename" ]; then
  echo "apt_mirror: cannot tell this system's release codename (VERSION_CODENAME in /etc/os-release)" >&2
  exit 1
fi

# deb822: stanzas split by blank lines, case-insensitive field names, values split on white
# space, continuation lines starting with white space, comments starting with '#'.
from_deb822() {
  awk -v want="$codename" '
    function flush(   n, i, t, s, ok, deb, u) {
      if (enabled != "no") {
        n = split(types, t, /[ \t]+/); deb = 0
        for (i = 1; i <= n; i++) if (t[i] == "deb") deb = 1
        n = split(suites, s, /[ \t]+/); ok = 0
        for (i = 1; i <= n; i++) if (s[i] ~ ("^" want "(-updates|-backports)?/?$")) ok = 1
        n = split(uris, u, /[ \t]+/)
        if (deb && ok) for (i = 1; i <= n; i++) if (u[i] ~ /^(https?|file):/) { print u[i]; found = 1; exit }
      }
      types = suites = uris = enabled = ""; last = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { v = $0; sub(/^[ \t]+/, "", v)
               if (last == "types") types = types " " v
               else if (last == "suites") suites = suites " " v
               else if (last == "uris") uris = uris " " v
               next }
    { name = tolower($0); sub(/:.*/, "", name); v = $0; sub(/^[^:]*:[ \t]*/, "", v); sub(/[ \t]+$/, "", v)
      last = name
      if (name == "types") types = v
      else if (name == "suites") suites = v
      else if (name == "uris") uris = v
      else if (name == "enabled") enabled = tolower(v) }
    END { if (!found) flush() }
  ' "$@"
}

# One-line form: deb [option=value ...] URI SUITE COMPONENT...
from_one_line() {
  awk -v want="$codename" '
    { sub(/#.*/, "") }
    $1 != "deb" { next }
    { line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
      if (line ~ /^\[/) { if (line !~ /\]/) next; sub(/^\[[^]]*\][ \t]*/, "", line) }
      n = split(line, f, /[ \t]+/)
      if (n >= 2 && f[1] ~ /^(https?|file):/ && f[2] ~ ("^" want "(-updates|-backports)?/?$")) { print f[1]; exit } }
  ' "$@"
}

mirror=""
for f in "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(from_deb822 "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    mirror=$(from_one_line "$f")
    [ -n "$mirror" ] && break
  done
fi
if [ -z "$mirror" ]; then
  echo "apt_mirror: no apt source in $etc names a Debian mirror for '$codename'" \
       "(looked at sources.list.d/*.sources, sources.list and sources.list.d/*.list);" \
       "add one, e.g. a 'deb <mirror> $codename main' line" >&2
  exit 1
fi
echo "${mirror%/}"
