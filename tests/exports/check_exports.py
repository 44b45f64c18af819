#!/usr/bin/env python3
"""Compares the published symbols of a shared library with an expected list.

An ELF library (--nm) publishes its defined dynamic symbols; a Windows DLL (--objdump,
with --cxxfilt to demangle) publishes the names of its export table. The expected list
holds one demangled signature per line; blank lines and lines that start with '#' are
ignored. Every symbol missing from the library and every symbol the library publishes
beyond the list is printed, and either makes the check fail.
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


def exported_names(objdump, cxxfilt, library):
    output = subprocess.run([objdump, "-p", library], check=True, capture_output=True, text=True).stdout
    # The export table's names follow "[Ordinal/Name Pointer] Table", one per line as
    # "\t[   0] <name>", up to the next blank line.
    names = []
    in_table = False
    for line in output.splitlines():
        if line.strip() == "[Ordinal/Name Pointer] Table":
            in_table = True
            continue
        if in_table:
            if not line.strip():
                break
            match = re.match(r"^\s*\[\s*\d+\]\s+(\S+)$", line)
            if match is None:
                raise SystemExit(f"unreadable export line from {objdump}: {line!r}")
            names.append(match.group(1))
    if not in_table:
        raise SystemExit(f"{library} has no export table")
    # The names are as the toolchain mangles them, without the target's leading
    # underscore, so the demangler must not strip one.
    demangled = subprocess.run([cxxfilt, "--no-strip-underscore"], input="\n".join(names) + "\n",
                               check=True, capture_output=True, text=True).stdout
    return {line.strip() for line in demangled.splitlines() if line.strip()}


def expected_symbols(path):
    with open(path, encoding="utf-8") as listing:
        return {line.strip() for line in listing if line.strip() and not line.lstrip().startswith("#")}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    tool = parser.add_mutually_exclusive_group(required=True)
    tool.add_argument("--nm", help="GNU nm, for an ELF shared library")
    tool.add_argument("--objdump", help="the target's objdump, for a Windows DLL")
    parser.add_argument("--cxxfilt", help="the target's c++filt (with --objdump)")
    parser.add_argument("--library", required=True)
    parser.add_argument("--expected", required=True)
    arguments = parser.parse_args()

    if arguments.objdump:
        if not arguments.cxxfilt:
            parser.error("--objdump needs --cxxfilt")
        published = exported_names(arguments.objdump, arguments.cxxfilt, arguments.library)
    else:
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
