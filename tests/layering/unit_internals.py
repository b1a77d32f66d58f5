#!/usr/bin/env python3
"""A unit with internals is x.h and x.cpp beside the folder x/ that holds them, and only the unit includes its
internals: no source outside x/, x.h and x.cpp includes a header under x/. A folder with no x.h beside it groups
units of equal standing (net/, delivery/cast/, firing/) and is not checked. Tests, fuzz targets and benchmarks
may reach into internals (a parser, a fixture, a hot path) and are not checked either. Prints each include that
breaks the rule and fails when there is one."""
import pathlib
import sys

sys.dont_write_bytecode = True  # the shared module is read from the source tree, which a check leaves as it is
import checks  # noqa: E402


def unit_of(header, src):
    """The deepest unit whose internals folder holds the header, as a path under src/ without suffix, or None."""
    parts = pathlib.PurePosixPath(header).parts
    for end in range(len(parts) - 1, 0, -1):
        folder = pathlib.PurePosixPath(*parts[:end])
        if (src / f"{folder}.h").is_file():
            return folder
    return None


def belongs(includer, unit):
    """Whether a source (a path under src/) is part of the unit: under its folder, or its x.h or x.cpp."""
    return includer.is_relative_to(unit) or includer.with_suffix("") == unit


def main():
    source = checks.source_tree()
    src = source / "src"
    broken = []
    for includer, header in checks.includes(src):
        unit = unit_of(header, src)
        if unit is not None and not belongs(includer, unit):
            broken.append(f"src/{includer} includes {header}, an internal of {unit}")
    return checks.report(broken, "includes of another unit's internals")


if __name__ == "__main__":
    sys.exit(main())
