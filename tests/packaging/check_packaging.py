#!/usr/bin/python3
"""Checks of how the hub is shipped: the installed tree with its systemd unit, man page and service user, the
container (its image's run-time packages, its build context, the compose file as Debian's docker-compose reads
it), the places the hub's own texts send an administrator to, the settings every shipped file lists, and the
events the administrator's page names. Each sub-command is one CTest entry; a check that fails says what it
found."""

import argparse
import base64
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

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


def debug_sections(executable):
    sections = run(["readelf", "--section-headers", "--wide", executable])
    expect(sections.returncode == 0, f"readelf failed: {sections.stderr}")
    return sorted(set(re.findall(r"\.(?:symtab|debug_\w+)", sections.stdout)))


def install(args, *options):
    shutil.rmtree(args.prefix, ignore_errors=True)
    installed = run([args.cmake, "--install", args.build, "--prefix", args.prefix, *options])
    expect(installed.returncode == 0, f"cmake --install {' '.join(options)} failed:\n{installed.stdout}{installed.stderr}")


def check_installed(args):
    """Installs the build into a fresh prefix, stripped when asked and whole otherwise, and checks the tree, the
    program through its links, the unit and the service's user."""
    source, prefix = args.source, args.prefix
    program = prefix / "lib/halvane-hub/halvane-hub"
    install(args, "--strip")
    kept = debug_sections(program)
    expect(not kept, f"cmake --install --strip left {kept} in the executable")
    install(args)
    expect(debug_sections(program), "a plain cmake --install stripped the executable")

    tree = tree_of(prefix)
    expected = {
        "bin": "dir",
        "bin/halvane-hub": "-> ../lib/halvane-hub/halvane-hub",
        "lib": "dir",
        "lib/halvane-hub": "dir",
        "lib/halvane-hub/halvane-hub": "file",
        "lib/halvane-hub/halvane_agent_hub": "-> halvane-hub",
        "lib/systemd": "dir",
        "lib/systemd/system": "dir",
        "lib/systemd/system/halvane-hub.service": "file",
        "lib/sysusers.d": "dir",
        "lib/sysusers.d/halvane-hub.conf": "file",
        "share": "dir",
        "share/doc": "dir",
        "share/doc/halvane-hub": "dir",
        "share/doc/halvane-hub/agent.md": "file",
        "share/doc/halvane-hub/examples": "dir",
        "share/doc/halvane-hub/examples/halvane-hub.env": "file",
        "share/man": "dir",
        "share/man/man1": "dir",
        "share/man/man1/halvane-hub.1": "file",
    }
    records = {f"lib/halvane-hub/lib/{name}.version": "file" for name in ("halvane-agent", "halvane")}
    recorded = any(record in tree for record in records)
    if recorded:
        expected |= records | {"lib/halvane-hub/lib": "dir"}
    expect(tree == expected, f"installed tree differs:\n  got      {tree}\n  expected {expected}")

    # Both names start the program, and the version lookup finds the program folder's records through the link;
    # a build that records no version installs no lib folder and calls itself unknown.
    for name in ("bin/halvane-hub", "lib/halvane-hub/halvane_agent_hub"):
        shown = run([prefix / name, "--help"])
        expect(shown.returncode == 0 and shown.stdout.startswith("usage: halvane-hub"),
               f"{name} --help: status {shown.returncode}\n{shown.stdout}{shown.stderr}")
    if not recorded:
        version = run([prefix / "bin/halvane-hub", "--version"])
        expect(version.stdout == "halvane-hub unknown\n", f"with no lib folder --version printed {version.stdout!r}")
    (prefix / "lib/halvane-hub/lib").mkdir(exist_ok=True)
    (prefix / "lib/halvane-hub/lib/halvane-agent.version").write_bytes(b"0.0.1-b7")
    version = run([prefix / "bin/halvane-hub", "--version"])
    expect(version.stdout == "halvane-hub 0.0.1-b7\n", f"bin/halvane-hub --version printed {version.stdout!r}")

    # The installed unit is the kept one with the paths it names moved under this prefix, and it may write only
    # the directory the Linux platform keeps the hub's state in.
    unit_text = (prefix / "lib/systemd/system/halvane-hub.service").read_text()
    kept_lines = (source / "packaging/systemd/halvane-hub.service").read_text().splitlines(keepends=True)
    moved = "".join(line.replace("/usr/local/", f"{prefix}/") if line.startswith(("ExecStart=", "Documentation="))
                    else line for line in kept_lines)
    expect(unit_text == moved, "the installed unit is not the kept one with its paths under the prefix")
    unit = unit_settings(unit_text)
    expect(unit.get("ExecStart") == [f"{prefix}/bin/halvane-hub run"], f"ExecStart= is {unit.get('ExecStart')}")
    documents = " ".join(unit.get("Documentation", [])).split()
    expect("man:halvane-hub(1)" in documents and f"file:{prefix}/share/doc/halvane-hub/agent.md" in documents,
           f"Documentation= is {documents}")
    state_dir = linux_state_dir(source)
    expect(state_dir.parent == pathlib.PurePosixPath("/var/lib"), f"{state_dir} is not under /var/lib")
    expect(unit.get("StateDirectory") == [state_dir.name],
           f"StateDirectory= is {unit.get('StateDirectory')}, the Linux state directory {state_dir}")
    expect(unit.get("ProtectSystem") == ["strict"], "ProtectSystem= is not strict")
    for widening in ("ReadWritePaths", "ReadWriteDirectories", "BindPaths"):
        expect(widening not in unit, f"the unit widens what the hub may write with {widening}=")
    expect(not any(STATE_DIR_ENV in value for value in unit.get("Environment", [])),
           f"the unit moves the state directory with {STATE_DIR_ENV}")

    # systemd-sysusers, run on an empty root, makes from the installed file the user and group the unit runs
    # as, at home in the state directory, with no login shell.
    with tempfile.TemporaryDirectory() as root:
        (pathlib.Path(root) / "etc").mkdir()
        made = run([args.sysusers, f"--root={root}", prefix / "lib/sysusers.d/halvane-hub.conf"])
        expect(made.returncode == 0, f"systemd-sysusers failed:\n{made.stdout}{made.stderr}")
        users = [line.split(":") for line in (pathlib.Path(root) / "etc/passwd").read_text().splitlines()]
        groups = {line.split(":")[2]: line.split(":")[0]
                  for line in (pathlib.Path(root) / "etc/group").read_text().splitlines()}
    expect(len(users) == 1, f"systemd-sysusers made the users {users}")
    name, _, _, gid, _, home, shell = users[0]
    expect([name] == unit.get("User") and [groups.get(gid)] == unit.get("Group"),
           f"sysusers.d makes {name}:{groups.get(gid)}, the unit runs as {unit.get('User')}:{unit.get('Group')}")
    expect(home == str(state_dir) and shell == "/usr/sbin/nologin",
           f"the service's user has the home {home} and the shell {shell}")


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


def dockerfile_stages(dockerfile):
    """The Dockerfile's stages, each a list of its instructions with continued lines joined and comments gone."""
    lines = [line for line in dockerfile.read_text().splitlines() if not line.lstrip().startswith("#")]
    instructions = re.sub(r"\\\n", " ", "\n".join(lines)).splitlines()
    stages = []
    for instruction in instructions:
        if re.match(r"FROM\s", instruction, re.IGNORECASE):
            stages.append([])
        if stages and instruction.strip():
            stages[-1].append(instruction.strip())
    return stages


def runtime_packages(dockerfile):
    installs = []
    for instruction in dockerfile_stages(dockerfile)[-1]:
        for command in re.split(r"&&|;", instruction.removeprefix("RUN")):
            words = command.split()
            if words[:1] == ["apt-get"] and "install" in words:
                installs.append([word for word in words[words.index("install") + 1:] if not word.startswith("-")])
    expect(len(installs) == 1, f"the image's stage of {dockerfile} has {len(installs)} apt-get installs, not one")
    return installs[0]


def package_of(library):
    found = run(["dpkg", "-S", f"*/{library}"])
    packages = set()
    for line in found.stdout.splitlines():
        owners, _, _ = line.partition(": ")
        if not line.startswith("diversion"):
            packages |= {owner.strip().partition(":")[0] for owner in owners.split(",")}
    expect(packages, f"no installed package ships {library}: {found.stderr.strip()}")
    return packages


def check_runtime_closure(args):
    """Every library the built hub links (its NEEDED entries) or opens at run time is shipped by a package that the
    image's own package list brings, so a root holding exactly those packages can start the hub."""
    dockerfile = args.source / "packaging/agent/Dockerfile"
    listed = runtime_packages(dockerfile)
    dynamic = run(["readelf", "--dynamic", "--wide", args.hub])
    expect(dynamic.returncode == 0, f"readelf failed: {dynamic.stderr}")
    libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout)
    expect(libraries, f"{args.hub} needs no shared library")
    # A sanitized test build links the sanitizer runtimes, which no shipped build does.
    if args.sanitized:
        libraries = [name for name in libraries if not re.match(r"lib(asan|ubsan|lsan|tsan)\.so", name)]
    libraries += args.opened

    depends = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                   "--no-breaks", "--no-replaces", "--no-enhances", *listed])
    closure = {line.strip("<>").partition(":")[0] for line in depends.stdout.splitlines()
               if line and not line.startswith(" ")}
    unknown = [package for package in listed if package not in closure]
    expect(depends.returncode == 0 and not unknown,
           f"apt-cache does not know {unknown or listed} (are the package lists there? apt-get update):\n"
           f"{depends.stderr}")
    missing = {}
    for library in libraries:
        shipped_by = package_of(library)
        if not shipped_by & closure:
            missing[library] = sorted(shipped_by)
    expect(not missing, f"the image's packages {listed} do not bring {missing} (library: packages shipping it)")


def check_compose_config(args):
    """Debian's own docker-compose reads the compose file, in an environment holding only the required server."""
    with tempfile.NamedTemporaryFile("w", suffix=".env") as no_env:
        environment = {"PATH": "/usr/bin:/bin", "HALVANE_AGENT_SERVER": "https://halvane.example.org"}
        read = subprocess.run([args.docker_compose, "--env-file", no_env.name,
                               "-f", args.source / "packaging/agent/docker-compose.yml", "config", "--quiet"],
                              capture_output=True, text=True, check=False, env=environment)
    expect(read.returncode == 0 and not read.stderr.strip(),
           f"docker-compose config: status {read.returncode}\n{read.stdout}{read.stderr}")


def dockerignore_excludes(source):
    """Whether the build context leaves out a path (relative, with /), as the .dockerignore's patterns say: the last
    pattern that matches the path or a folder above it decides, and a pattern with ! keeps."""
    patterns = []
    for line in (source / ".dockerignore").read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        keep = line.startswith("!")
        glob = line.removeprefix("!").strip("/")
        text = re.escape(glob).replace(r"\*\*", ".*").replace(r"\*", "[^/]*").replace(r"\?", "[^/]")
        patterns.append((re.compile(text + "$"), keep))

    def excluded(path):
        parts = path.split("/")
        left_out = False
        for pattern, keep in patterns:
            if any(pattern.match("/".join(parts[:depth])) for depth in range(1, len(parts) + 1)):
                left_out = not keep
        return left_out
    return excluded


def check_image_context(args):
    """The image's build stage configures from what it copies out of the build context, with the tests and
    benchmarks off and neither GoogleTest nor Google Benchmark to be found, and everything its install names is
    among what was copied."""
    source, work = args.source, args.work
    excluded = dockerignore_excludes(source)
    shutil.rmtree(work, ignore_errors=True)
    copied = []
    for instruction in dockerfile_stages(source / "packaging/agent/Dockerfile")[0]:
        words = instruction.split()
        if words[0].upper() == "COPY" and not any(word.startswith("--from") for word in words):
            copied += [word for word in words[1:-1] if not word.startswith("--")]
    expect(copied, "the build stage copies nothing")
    for name in copied:
        expect(not excluded(name), f"the build stage copies {name}, which .dockerignore leaves out")
        files = [source / name] if (source / name).is_file() else sorted((source / name).rglob("*"))
        for file in files:
            relative = str(file.relative_to(source))
            if file.is_file() and not excluded(relative):
                (work / relative).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(file, work / relative)

    configured = subprocess.run([args.cmake, "--preset", "default", "-DHALVANE_TESTS=OFF", "-DHALVANE_BENCH=OFF",
                                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"],
                                cwd=work, capture_output=True, text=True, check=False)
    expect(configured.returncode == 0, f"configuring the copied tree failed:\n{configured.stdout}{configured.stderr}")
    script = "".join(path.read_text() for path in (work / "build/default").rglob("cmake_install.cmake"))
    named = set(re.findall(r'"(' + re.escape(str(work)) + r'/[^"$]+)"', script))
    absent = sorted(path for path in named if not pathlib.Path(path).exists() and "/build/" not in path)
    expect(not absent, f"the install names files the build stage does not copy: {absent}")


def check_server_key(args):
    """The build refuses a server key file that does not hold a raw 32-byte Ed25519 key in base64: one cut short,
    one too long, and the same key as DER, which is base64 too but a key no plan's signature is checked against."""
    source, work = args.source, args.work
    raw = base64.b64decode((source / "tests/keys/server_test.pub").read_text().strip())
    der = bytes.fromhex("302a300506032b6570032100") + raw
    cases = {"short": base64.b64encode(raw[:30]), "long": base64.b64encode(raw + b"\0"),
             "der": base64.b64encode(der)}
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    for name, text in cases.items():
        key = work / f"{name}.pub"
        key.write_bytes(text + b"\n")
        configured = subprocess.run([args.cmake, "-S", str(source), "-B", str(work / name), "-G", "Ninja",
                                     f"-DHALVANE_SERVER_PUBLIC_KEY_FILE={key}", "-DHALVANE_TESTS=OFF",
                                     "-DHALVANE_BENCH=OFF"], capture_output=True, text=True, check=False)
        said = " ".join((configured.stdout + configured.stderr).split())
        expect(configured.returncode != 0, f"a {name} key ({len(text)} characters) was built in")
        expect("must hold the server's raw 32-byte Ed25519 public key" in said,
               f"a {name} key was refused without saying what the file must hold:\n{said}")


EVENT = r"[a-z_]+(?:\.[a-z_]+)+"


def event_names(source):
    """The events the hub's code logs: the name a log call is made with, outside comments (a header's example of
    a call is not one). The web server's handlers in src/halvane/server log for the server, never for the hub."""
    call = re.compile(r'\.(?:debug|info|warning|error|exception)\(\s*"(' + EVENT + ')"')
    comment = re.compile(r"^\s*//.*$", re.MULTILINE)
    names = set()
    for file in (source / "src").rglob("*"):
        if file.suffix in (".cpp", ".h", ".inc") and file.relative_to(source / "src").parts[:2] != ("halvane", "server"):
            names |= set(call.findall(comment.sub("", file.read_text(errors="replace"))))
    return names


def check_log_table(args):
    """The administrator's page's table of log lines names every event the hub logs, and only those."""
    page = (args.source / "docs/agent.md").read_text()
    section = page.partition("## Reading the log")[2].partition("\n## ")[0]
    rows = re.findall(r"^\|\s*(`" + EVENT + r"`.*?)\s*\|", section, re.MULTILINE)
    listed = {name for row in rows for name in re.findall(r"`(" + EVENT + r")`", row)}
    expect(listed, "docs/agent.md's section Reading the log has no table of events")
    logged = event_names(args.source)
    unknown = sorted(listed - logged)
    expect(not unknown, f"docs/agent.md lists events the hub never logs: {unknown}")
    missing = sorted(logged - listed)
    expect(not missing, f"docs/agent.md's table of log lines lacks events the hub logs: {missing}")


def check_man_page(args):
    """The man page formats without a warning and carries the command's own description and help texts."""
    page = args.source / "packaging/man/halvane-hub.1"
    checked = run([args.groff, "-man", "-ww", "-z", page])
    expect(checked.returncode == 0 and not checked.stderr, f"groff -ww: {checked.stderr}")
    shown = run([args.groff, "-man", "-Tascii", "-P-cbou", "-rLL=10000n", "-rHY=0", page])
    text = " ".join(shown.stdout.split())
    cli = (args.source / "src/halvane_agent/cli.cpp").read_text()
    texts = re.findall(r'Parser parser\("halvane-hub", "([^"]+)"\)', cli)
    texts += [text for _, text in re.findall(r'add_(?:command|flag)\("([^"]+)", "([^"]+)"\)', cli)]
    expect(len(texts) > 1, "found no help texts in src/halvane_agent/cli.cpp")
    absent = [help_text for help_text in texts if help_text not in text]
    expect(not absent, f"the man page lacks the command's texts {absent}")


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
    """The README's and the administrator page's tables, the man page and the example environment file list the
    hub's settings."""
    source = args.source
    variables = config_variables(source)
    row = re.compile(r"^\|\s*`(HALVANE_AGENT_[A-Z_]+)`", re.MULTILINE)
    for page in ("README.md", "docs/agent.md"):
        listed = set(row.findall((source / page).read_text()))
        expect(listed == variables, f"{page}'s table lists {sorted(listed)}, the hub reads {sorted(variables)}")
    man = (source / "packaging/man/halvane-hub.1").read_text().partition(".SH ENVIRONMENT")[2].partition(".SH ")[0]
    listed = set(re.findall(r"^\.B (HALVANE_AGENT_[A-Z_]+)$", man, re.MULTILINE))
    expect(listed == variables, f"the man page's ENVIRONMENT lists {sorted(listed)}, the hub reads {sorted(variables)}")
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
    installed.add_argument("--sysusers", required=True)
    closure = checks.add_parser("runtime-closure")
    closure.add_argument("--hub", type=pathlib.Path, required=True)
    closure.add_argument("--opened", action="append", default=[])
    closure.add_argument("--sanitized", action="store_true")
    compose_config = checks.add_parser("compose-config")
    compose_config.add_argument("--docker-compose", required=True)
    context = checks.add_parser("image-context")
    context.add_argument("--cmake", required=True)
    context.add_argument("--work", type=pathlib.Path, required=True)
    server_key = checks.add_parser("server-key")
    server_key.add_argument("--cmake", required=True)
    server_key.add_argument("--work", type=pathlib.Path, required=True)
    man_page = checks.add_parser("man-page")
    man_page.add_argument("--groff", required=True)
    for name in ("compose", "named-paths", "settings-listed", "log-table"):
        checks.add_parser(name)
    args = parser.parse_args()
    check = {"installed": check_installed, "runtime-closure": check_runtime_closure, "compose": check_compose,
             "compose-config": check_compose_config, "image-context": check_image_context,
             "server-key": check_server_key,
             "man-page": check_man_page, "named-paths": check_named_paths, "settings-listed": check_settings_listed,
             "log-table": check_log_table}[args.check]
    try:
        check(args)
    except CheckFailed as failure:
        print(f"{args.check}: {failure}", file=sys.stderr)
        return 1
    print(f"{args.check}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
