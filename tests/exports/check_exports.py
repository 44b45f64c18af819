#!/usr/bin/env python3
"""Compares the defined dynamic symbols of a shared library with an expected list.

The expected list holds one demangled signature per line; blank lines and lines that
start with '#' are ignored. Every symbol missing from the library and every symbol
the library publishes beyond the list is printed, and either makes the check fail.
"""
import argparse
import re
import subprocess
import sys


def published_symbols(nm, library):
    output = subprocess.run(
        [nm, "--dynamic", "--defined-only", "--demangle", "--format=posix", library],
        check=True, capture_output=True, text=True).stdout
    # posix format: "<name> <type> <value> [<size>]"; a demangled name holds blanks.
    entry = re.compile(r"^(.*) ([A-Za-z]) ([0-9a-fA-F]+)( [0-9a-fA-F]+)?$")
    symbols = set()
    for line in output.splitlines():
        match = entry.match(line)
        if match is None:
            raise SystemExit(f"unreadable line from {nm}: {line!r}")
        symbols.add(match.group(1))
    return symbols


def expected_symbols(path):
    with open(path, encoding="utf-8") as listing:
        return {line.strip() for line in listing if line.strip() and not line.lstrip().startswith("#")}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--expected", required=True)
    arguments = parser.parse_args()

    published = published_symbols(arguments.nm, arguments.library)
    expected = expected_symbols(arguments.expected)
    missing = sorted(expected - published)
    extra = sorted(published - expected)

    for symbol in missing:
        print(f"missing: {symbol}")
    for symbol in extra:
        print(f"extra:   {symbol}")
    if missing or extra:
        print(f"{len(missing)} missing, {len(extra)} extra; "
              f"{len(published)} published, {len(expected)} expected")
        return 1
    print(f"{len(published)} exports, as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
