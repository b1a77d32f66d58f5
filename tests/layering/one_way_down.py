#!/usr/bin/env python3
"""Each folder of src/ stands on the ones it includes, and none of those includes it back: of two folders side by
side, at most one includes the other. A folder counts with everything under it (a unit's internals x/ belong to
the folder of x.h, a group such as delivery/ holds cast/ and airplay/), so two folders are compared where they part,
as the children of the folder that holds both; a folder and one inside it are one standing and never compared.
Only the includes of "..." that name a file under src/ count. Prints each pair that includes each other, with an
include of each way, and fails when there is one."""
import collections
import pathlib
import sys

sys.dont_write_bytecode = True  # the shared module is read from the source tree, which a check leaves as it is
import checks  # noqa: E402

def side_by_side(includer, included):
    """The two folders side by side in which the includer and the included file stand apart, or None when one of
    the two files lies in the other's folder (or both in one)."""
    a, b = includer.parent.parts, included.parent.parts
    common = 0
    while common < min(len(a), len(b)) and a[common] == b[common]:
        common += 1
    if common == len(a) or common == len(b):
        return None
    return pathlib.PurePosixPath(*a[: common + 1]), pathlib.PurePosixPath(*b[: common + 1])


def main():
    src = checks.source_tree() / "src"
    between = collections.defaultdict(list)  # (folder, folder it includes) -> the includes that do it
    for includer, included in checks.includes(src):
        pair = side_by_side(includer, included)
        if pair is not None:
            between[pair].append(f"src/{includer} includes {included}")
    broken = []
    for first, second in sorted({tuple(sorted(pair)) for pair in between}):
        if (first, second) in between and (second, first) in between:
            broken.append(f"src/{first} and src/{second} include each other: {between[(first, second)][0]}, "
                          f"{between[(second, first)][0]}")
    return checks.report(broken, "pairs of folders that include each other")


if __name__ == "__main__":
    sys.exit(main())
