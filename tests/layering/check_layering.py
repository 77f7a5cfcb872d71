#!/usr/bin/env python3
"""Checks the libraries' layering in a configured build folder.

1. Every `#include "folder/file.hpp"` in a library's files names a header of
   that library or of a library it links, directly or through another one.
2. The compiler enforces it: a probe that includes a header of a library the
   library may not use fails to compile with that library's flags, and a probe
   that includes one of its own headers compiles.

Usage: check_layering.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layering(build_dir):
    libraries = {}
    with open(os.path.join(build_dir, "layering.txt"), encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            name, folders = parts[0], parts[1].split(",")
            depends = [d for d in (parts[2].split(",") if len(parts) > 2 else []) if d.startswith("rovelog_")]
            libraries[name] = {"folders": folders, "depends": depends}
    return libraries


def reachable(libraries, name):
    seen, todo = set(), [name]
    while todo:
        lib = todo.pop()
        if lib in seen:
            continue
        seen.add(lib)
        todo.extend(libraries[lib]["depends"])
    return seen


def files_of(source_dir, folder):
    path = os.path.join(source_dir, "src", folder)
    return sorted(os.path.join(path, f) for f in os.listdir(path) if f.endswith((".cpp", ".hpp")))


def owner_of_folder(libraries):
    return {folder: name for name, lib in libraries.items() for folder in lib["folders"]}


def check_includes(libraries, source_dir):
    owners = owner_of_folder(libraries)
    problems = []
    for name, lib in libraries.items():
        allowed = reachable(libraries, name)
        for folder in lib["folders"]:
            for path in files_of(source_dir, folder):
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    owner = owners.get(os.path.dirname(included))
                    if owner is None:
                        problems.append(f"{os.path.relpath(path, source_dir)}: \"{included}\" is no library's header")
                    elif owner not in allowed:
                        problems.append(f"{os.path.relpath(path, source_dir)}: includes \"{included}\" of {owner}, "
                                        f"which {name} does not link")
    return problems


def compile_command(build_dir, source_dir, folder):
    """The compiler call for one source file of `folder`, as a list."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    prefix = os.path.join(source_dir, "src", folder) + os.sep
    for entry in commands:
        file = os.path.realpath(entry["file"])
        if os.path.dirname(file) + os.sep == prefix:
            return shlex.split(entry["command"]), entry["directory"]
    return None, None


def probe_args(command):
    """Drops the source file, the output and the dependency file of a compiler call."""
    args, skip = [], False
    for arg in command:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-MD", "-MMD") or arg.endswith(".cpp"):
            continue
        args.append(arg)
    # ccache or another launcher stands first; the compiler is the first word ending in ++.
    while args and not args[0].endswith("++"):
        args.pop(0)
    return args


def compiles(args, directory, header):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as probe:
        probe.write(f'#include "{header}"\n')
    try:
        run = subprocess.run(args + ["-fsyntax-only", probe.name], cwd=directory,
                             capture_output=True, text=True, timeout=300)
        return run.returncode == 0, run.stderr
    finally:
        os.unlink(probe.name)


def first_header(source_dir, folder):
    path = os.path.join(source_dir, "src", folder)
    headers = sorted(f for f in os.listdir(path) if f.endswith(".hpp"))
    return f"{folder}/{headers[0]}" if headers else None


def check_compiler(libraries, build_dir, source_dir):
    problems = []
    for name, lib in libraries.items():
        command, directory = compile_command(build_dir, source_dir, lib["folders"][0])
        if command is None:
            problems.append(f"{name}: no compile command found")
            continue
        args = probe_args(command)
        allowed = reachable(libraries, name)
        forbidden = [other for other in libraries if other not in allowed]
        own = first_header(source_dir, lib["folders"][0])
        if own:
            ok, err = compiles(args, directory, own)
            if not ok:
                problems.append(f"{name}: its own header {own} does not compile alone:\n{err}")
        for other in forbidden:
            header = first_header(source_dir, libraries[other]["folders"][0])
            if header is None:
                continue
            ok, err = compiles(args, directory, header)
            if ok:
                problems.append(f"{name}: a file of it can include {header} of {other}, which it does not link")
            elif f"{header}: No such file" not in err:
                problems.append(f"{name}: the probe including {header} failed for another reason:\n{err}")
    return problems


def main():
    build_dir, source_dir = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    libraries = read_layering(build_dir)
    problems = check_includes(libraries, source_dir)
    problems += check_compiler(libraries, build_dir, source_dir)
    for p in problems:
        print(p)
    print(f"layering: {len(libraries)} libraries, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
