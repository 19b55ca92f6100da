#!/usr/bin/env python3
"""Checks that each library's include root is its own (cmake/TessraModuleHeaders.cmake).

Usage: include_roots_test.py <build dir> <number of probes>

The build's include probes (tessra_include_probe() in CMakeLists.txt) each link one library. Each
is preprocessed with its exact command from the build's compile_commands.json (the build's
compiler and flags; what is checked is where the includes are found). As it is, it must pass: it
includes a header of the library it links. With TESSRA_PROBE_INCLUDE_BAD it must fail because the
header named by TESSRA_PROBE_BAD is not found, since the probe does not link the library (or the
test folder) that publishes it.
"""
import json
import shlex
import subprocess
import sys


def probe_define(args, name):
    prefix = f"-D{name}="
    for arg in args:
        if arg.startswith(prefix):
            return arg[len(prefix):].strip('"')
    return None


def preprocess(entry, extra):
    """Runs the probe's compile command up to the end of its includes (preprocessing only)."""
    args = shlex.split(entry["command"])
    out = args.index("-o")
    del args[out:out + 2]
    args = [a for a in args if a != "-c"] + ["-E", "-o", "/dev/null"] + extra
    return subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)


def main():
    build, expected = sys.argv[1], int(sys.argv[2])
    with open(f"{build}/compile_commands.json") as f:
        entries = [e for e in json.load(f) if e["file"].endswith("scripts/tests/include_probe.cpp")]
    failures = []
    if len(entries) != expected:
        failures.append(f"expected {expected} probes in compile_commands.json, found {len(entries)}")
    for entry in entries:
        args = shlex.split(entry["command"])
        good, bad = probe_define(args, "TESSRA_PROBE_GOOD"), probe_define(args, "TESSRA_PROBE_BAD")
        name = f"probe including {bad} beside {good}"
        if not good or not bad:
            failures.append(f"a probe without TESSRA_PROBE_GOOD/BAD: {entry['command']}")
            continue
        alone = preprocess(entry, [])
        if alone.returncode != 0:
            failures.append(f"{name}: fails even without the bad include:\n"
                            f"{alone.stderr}")
            continue
        with_bad = preprocess(entry, ["-DTESSRA_PROBE_INCLUDE_BAD"])
        # The error must be about the probe's own include of the header (gcc's and clang's
        # words), not about a header that it includes in turn.
        missing = (f"{bad}: No such file or directory" in with_bad.stderr
                   or f"'{bad}' file not found" in with_bad.stderr)
        if with_bad.returncode == 0:
            failures.append(f"{name}: passes, though the probe does not link its library")
        elif not missing:
            failures.append(f"{name}: fails for another reason than the missing header:\n"
                            f"{with_bad.stderr}")
        else:
            print(f"ok: {name} fails: {bad} not found")
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
