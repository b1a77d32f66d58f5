#!/usr/bin/env python3
"""The hub and its program link the shared library alone, never the server's (the server's settings, their readers
and its web layer, under src/halvane/config and src/halvane/server), so no source outside the server's library and
the programs built on it includes a header of that library. --server names their sources; the library's headers are
the x.h beside each of its x.cpp. Every other source under src/ is checked, the shared library's among them. Prints
each include that breaks the rule and fails when there is one."""
import argparse
import pathlib
import re
import sys

sys.dont_write_bytecode = True  # the shared module is read from the source tree, which a check leaves as it is
import checks  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", type=pathlib.Path, nargs="+", required=True)
    arguments = checks.arguments(parser)
    src = arguments.source / "src"
    server = {pathlib.PurePosixPath(path.resolve().relative_to(src.resolve()).as_posix()) for path in arguments.server}
    headers = {source.with_suffix(".h") for source in server if (src / source.with_suffix(".h")).is_file()}
    broken = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".inc"):
            continue
        includer = pathlib.PurePosixPath(file.relative_to(src).as_posix())
        if includer in server or includer in headers:
            continue
        for header in INCLUDE.findall(file.read_text(errors="replace")):
            if pathlib.PurePosixPath(header) in headers:
                broken.append(f"src/{includer} includes {header}, a header of the server's library")
    return checks.report(broken, "includes of the server's headers outside the server")


if __name__ == "__main__":
    sys.exit(main())
