#!/usr/bin/python3
"""Checks of how the hub is shipped: the installed tree with its systemd unit, the container composition, the
places the hub's own texts send an administrator to, and the settings every shipped file lists. Each
sub-command is one CTest entry; a check that fails says what it found."""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

import yaml

STATE_DIR_ENV = "HALVANE_AGENT_STATE_DIR"


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def linux_state_dir(source):
    header = (source / "src/halvane_agent/platform/linux.h").read_text()
    found = re.search(r'DEFAULT_STATE_DIR\{"([^"]+)"\}', header)
    expect(found, "no DEFAULT_STATE_DIR in src/halvane_agent/platform/linux.h")
    return pathlib.PurePosixPath(found.group(1))


def config_variables(source):
    names = set(re.findall(r'"(HALVANE_AGENT_[A-Z_]+)"', (source / "src/halvane_agent/config.cpp").read_text()))
    expect(names, "no HALVANE_AGENT_ variable in src/halvane_agent/config.cpp")
    return names


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, _, value = line.partition("=")
        settings.setdefault(key, []).append(value)
    return settings


def tree_of(prefix):
    tree = {}
    for path in sorted(prefix.rglob("*")):
        relative = str(path.relative_to(prefix))
        if path.is_symlink():
            tree[relative] = "-> " + str(path.readlink())
        elif path.is_dir():
            tree[relative] = "dir"
        else:
            tree[relative] = "file"
    return tree


def run(command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, check=False)


def check_installed(args):
    """Installs the build into a fresh prefix and checks the tree, the program through its links and the unit."""
    source, prefix = args.source, args.prefix
    shutil.rmtree(prefix, ignore_errors=True)
    installed = run([args.cmake, "--install", args.build, "--prefix", prefix])
    expect(installed.returncode == 0, f"cmake --install failed:\n{installed.stdout}{installed.stderr}")

    tree = tree_of(prefix)
    expected = {
        "bin": "dir",
        "bin/halvane-hub": "-> ../lib/halvane-hub/halvane-hub",
        "lib": "dir",
        "lib/halvane-hub": "dir",
        "lib/halvane-hub/halvane-hub": "file",
        "lib/halvane-hub/halvane_agent_hub": "-> halvane-hub",
        "lib/halvane-hub/halvane-hub.env.example": "file",
        "lib/halvane-hub/lib": "dir",
        "lib/systemd": "dir",
        "lib/systemd/system": "dir",
        "lib/systemd/system/halvane-hub.service": "file",
    }
    records = {f"lib/halvane-hub/lib/{name}.version": "file" for name in ("halvane-agent", "halvane")}
    if any(record in tree for record in records):
        expected |= records
    expect(tree == expected, f"installed tree differs:\n  got      {tree}\n  expected {expected}")

    sections = run(["readelf", "--section-headers", "--wide", prefix / "lib/halvane-hub/halvane-hub"])
    expect(sections.returncode == 0, f"readelf failed: {sections.stderr}")
    kept = sorted(set(re.findall(r"\.(?:symtab|debug_\w+)", sections.stdout)))
    expect(not kept, f"the installed executable is not stripped: {kept}")

    # Both names start the program, and the version lookup finds the program folder's records through the link.
    for name in ("bin/halvane-hub", "lib/halvane-hub/halvane_agent_hub"):
        shown = run([prefix / name, "--help"])
        expect(shown.returncode == 0 and shown.stdout.startswith("usage: halvane-hub"),
               f"{name} --help: status {shown.returncode}\n{shown.stdout}{shown.stderr}")
    (prefix / "lib/halvane-hub/lib/halvane-agent.version").write_bytes(b"0.0.1-b7")
    version = run([prefix / "bin/halvane-hub", "--version"])
    expect(version.stdout == "halvane-hub 0.0.1-b7\n", f"bin/halvane-hub --version printed {version.stdout!r}")

    # The installed unit is the kept one with ExecStart= naming this prefix's command, and it may write only
    # the directory the Linux platform keeps the hub's state in.
    unit_text = (prefix / "lib/systemd/system/halvane-hub.service").read_text()
    kept_text = (source / "packaging/systemd/halvane-hub.service").read_text()
    exec_line = f"ExecStart={prefix}/bin/halvane-hub run\n"
    expect(unit_text == kept_text.replace("ExecStart=/usr/local/bin/halvane-hub run\n", exec_line),
           "the installed unit is not the kept one with ExecStart= naming the prefix")
    unit = unit_settings(unit_text)
    expect(unit.get("ExecStart") == [exec_line.strip().partition("=")[2]], f"ExecStart= is {unit.get('ExecStart')}")
    state_dir = linux_state_dir(source)
    expect(state_dir.parent == pathlib.PurePosixPath("/var/lib"), f"{state_dir} is not under /var/lib")
    expect(unit.get("StateDirectory") == [state_dir.name],
           f"StateDirectory= is {unit.get('StateDirectory')}, the Linux state directory {state_dir}")
    expect(unit.get("ProtectSystem") == ["strict"], "ProtectSystem= is not strict")
    for widening in ("ReadWritePaths", "ReadWriteDirectories", "BindPaths"):
        expect(widening not in unit, f"the unit widens what the hub may write with {widening}=")
    expect(not any(STATE_DIR_ENV in value for value in unit.get("Environment", [])),
           f"the unit moves the state directory with {STATE_DIR_ENV}")


def check_compose(args):
    """The composition runs the halvane-hub service on the host's network with the state directory on a volume."""
    source = args.source
    compose_path = source / "packaging/agent/docker-compose.yml"
    compose = yaml.safe_load(compose_path.read_text())
    state_dir = str(linux_state_dir(source))
    service = compose.get("services", {}).get("halvane-hub")
    expect(service is not None, f"no service halvane-hub among {list(compose.get('services', {}))}")
    expect(service.get("network_mode") == "host", f"network_mode is {service.get('network_mode')!r}, not host")

    named = compose.get("volumes") or {}
    mounts = []
    for volume in service.get("volumes", []):
        if isinstance(volume, str):
            parts = volume.split(":")
            mounts.append((parts[0], parts[1] if len(parts) > 1 else parts[0]))
        else:
            mounts.append((volume.get("source"), volume.get("target")))
    sources = [mounted for mounted, target in mounts if target == state_dir]
    expect(len(sources) == 1 and sources[0] in named,
           f"{state_dir} is not on one named volume: mounts {mounts}, named volumes {list(named)}")

    environment = service.get("environment", {})
    if isinstance(environment, list):
        environment = dict(entry.partition("=")[::2] for entry in environment)
    expect(set(environment) == config_variables(source),
           f"the service's variables {sorted(environment)} are not the hub's {sorted(config_variables(source))}")
    expect(environment.get(STATE_DIR_ENV, state_dir) == state_dir, f"{STATE_DIR_ENV} is not {state_dir}")

    build = service.get("build", {})
    dockerfile = (compose_path.parent / build.get("context", ".") / build.get("dockerfile", "Dockerfile")).resolve()
    expect(dockerfile.is_file(), f"the service is built from {dockerfile}, which is not there")


def check_named_paths(args):
    """Every repository path that a text of the hub names (docs/..., packaging/...) is in the tree."""
    source = args.source
    literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
    path = re.compile(r"\b(?:docs|packaging)/[\w./-]*\w")
    named = {}
    server_settings = source / "src" / "halvane" / "config"  # the server's texts name the server's own docs
    for file in sorted((source / "src").rglob("*")):
        if file.suffix not in (".cpp", ".h", ".inc") or server_settings in file.parents:
            continue
        for text in literal.findall(file.read_text(errors="replace")):
            for found in path.findall(text):
                named.setdefault(found, str(file.relative_to(source)))
    expect(named, "no text of the hub names a path under docs/ or packaging/")
    missing = {found: where for found, where in named.items() if not (source / found).is_file()}
    expect(not missing, f"named by the hub's texts but not in the tree: {missing}")


def check_settings_listed(args):
    """The README's and the administrator page's tables and the example environment file list the hub's settings."""
    source = args.source
    variables = config_variables(source)
    row = re.compile(r"^\|\s*`(HALVANE_AGENT_[A-Z_]+)`", re.MULTILINE)
    for page in ("README.md", "docs/agent.md"):
        listed = set(row.findall((source / page).read_text()))
        expect(listed == variables, f"{page}'s table lists {sorted(listed)}, the hub reads {sorted(variables)}")
    # The unit fixes the state directory itself, so the example leaves that one out.
    example = (source / "packaging/systemd/halvane-hub.env.example").read_text()
    listed = set(re.findall(r"^#?(HALVANE_AGENT_[A-Z_]+)=", example, re.MULTILINE))
    expect(listed == variables - {STATE_DIR_ENV},
           f"the example environment file lists {sorted(listed)}, the hub reads {sorted(variables)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", type=pathlib.Path, required=True)
    checks = parser.add_subparsers(dest="check", required=True)
    installed = checks.add_parser("installed")
    installed.add_argument("--cmake", required=True)
    installed.add_argument("--build", type=pathlib.Path, required=True)
    installed.add_argument("--prefix", type=pathlib.Path, required=True)
    checks.add_parser("compose")
    checks.add_parser("named-paths")
    checks.add_parser("settings-listed")
    args = parser.parse_args()
    check = {"installed": check_installed, "compose": check_compose, "named-paths": check_named_paths,
             "settings-listed": check_settings_listed}[args.check]
    try:
        check(args)
    except CheckFailed as failure:
        print(f"{args.check}: {failure}", file=sys.stderr)
        return 1
    print(f"{args.check}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
