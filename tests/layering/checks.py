"""What the layering checks share: the source tree they are given, and the report of what breaks their rule."""
import argparse
import pathlib
import re


def arguments(parser=None):
    """The command line: the top of the source tree, named by --source, and what else `parser` takes."""
    parser = parser or argparse.ArgumentParser()
    parser.add_argument("--source", type=pathlib.Path, required=True)
    return parser.parse_args()


def source_tree():
    """The top of the source tree, named by --source."""
    return arguments().source


def report(broken, what):
    """Prints each line of `broken` and how many `what` there are; the exit status, 1 when there is one."""
    for line in broken:
        print(line)
    print(f"{len(broken)} {what}")
    return 1 if broken else 0


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def includes(src):
    """Every include of a file under src/ by a source under src/ (.h, .cpp, .inc), as (includer, included) paths
    under src/, in the order of the includers' paths."""
    found = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".inc"):
            continue
        includer = pathlib.PurePosixPath(file.relative_to(src).as_posix())
        for header in INCLUDE.findall(file.read_text(errors="replace")):
            if (src / header).is_file():
                found.append((includer, pathlib.PurePosixPath(header)))
    return found
