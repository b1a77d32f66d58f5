#!/usr/bin/env python3
"""A test is named after what it tests, so that the test of a source is found in one step and a test names a
source that exists. tests/a/x_test.cpp tests src/a/x (its x.h and x.cpp, or the one source x.cpp); a unit whose
tests are split keeps them under tests/a/x/, one file per topic, and a topic that tests one of the unit's internals
src/a/x/y.cpp is tests/a/x/y_test.cpp. A topic's name does not repeat its unit's (tests/a/x/y_test.cpp, never
tests/a/x/x_y_test.cpp). The test of a helper of the tests themselves, tests/support/x.cpp, is
tests/support/x_test.cpp. The one folder outside the rule is listed in OUTSIDE with why. Prints each test that
breaks the rule and fails when there is one."""
import pathlib
import sys

sys.dont_write_bytecode = True  # the shared module is read from the source tree, which a check leaves as it is
import checks  # noqa: E402

SUFFIX = "_test.cpp"

# Folders of tests/ whose tests name no source, with why, and the ending their files' names take.
OUTSIDE = {
    # The binary-level tests run the built halvane-hub and speak to it as the server and the speakers do; each
    # tests a behaviour of the whole program, not one source.
    "e2e": "_e2e_test.cpp",
}


def names(root, path):
    """Whether root/path is a source or unit: root/path.h or root/path.cpp exists."""
    return any((root / f"{path}{ending}").is_file() for ending in (".h", ".cpp"))


def problem(test, source):
    """What is wrong with the test's name (a path under tests/), or None when it names what it tests."""
    tests = source / "tests"
    folder = test.parent
    name = test.name[: -len(SUFFIX)]
    if folder.parts and folder.parts[0] in OUTSIDE:
        ending = OUTSIDE[folder.parts[0]]
        if len(folder.parts) != 1 or not test.name.endswith(ending):
            return f"a test of tests/{folder.parts[0]} is tests/{folder.parts[0]}/<what>{ending}"
        return None
    if folder.parts and folder.parts[0] == "support":
        if names(tests, folder / name):
            return None
        return f"names no helper: neither tests/{folder / name}.h nor .cpp exists"
    if names(source / "src", folder / name):
        return None
    if folder.parts and names(source / "src", folder):
        unit = folder.name
        if name == unit or name.startswith(f"{unit}_"):
            return (f"repeats its unit's name: the unit's test is tests/{folder}{SUFFIX}, a topic's "
                    f"tests/{folder}/<topic>{SUFFIX}")
        return None
    return f"names no source or unit: no src/{folder / name}.h or .cpp, and no unit src/{folder} whose topic it is"


def main():
    source = checks.source_tree()
    tests = source / "tests"
    broken = []
    for file in sorted(tests.rglob(f"*{SUFFIX}")):
        test = pathlib.PurePosixPath(file.relative_to(tests).as_posix())
        if "node_modules" in test.parts:
            continue
        reason = problem(test, source)
        if reason is not None:
            broken.append(f"tests/{test} {reason}")
    return checks.report(broken, "tests not named after what they test")


if __name__ == "__main__":
    sys.exit(main())
