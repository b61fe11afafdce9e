#!/usr/bin/env python3
"""Checks the include structure of the synthesizer's libraries.

The synthesizer is four libraries stacked by job, each using only those below
it (LIBRARIES, bottom first). This check reads the quoted #include lines of
their headers and sources and fails on:
  - an include of a header that lives in a library at the same height or
    above another library's (an upward include): CMake's include paths make
    most of these compile errors already, and this names them plainly;
  - a circle among the folders of one library: a folder is a directory right
    below the library's synth/ (and, for the folders named in SPLIT, each
    directory right below that one), so that every folder a library's README
    lists can be read as using only the folders before it.

Usage: check-includes.py [--root DIR]     check the tree (default: this repo)
       check-includes.py --self-test      check the checker on small trees
Exits with 0 when the structure holds and 1 (with the reasons) when not.
"""
import os
import re
import sys
import tempfile

LIBRARIES = ["synth-phase", "synth-instruments", "synth-modular", "synth-engine"]
# Folders whose sub-folders are the units of the circle check. None yet: the
# modular library's sub-folders still use each other both ways (see its
# README), so its one folder is checked as a whole for now.
SPLIT = set()
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def library_files(root, library):
    for part in ("include", "src"):
        base = os.path.join(root, library, part)
        for folder, _, names in os.walk(base):
            for name in sorted(names):
                if name.endswith((".hpp", ".cpp", ".h")):
                    yield os.path.relpath(os.path.join(folder, name), root)


def logical(path):
    """The path of a library file below its synth/ (headers) or src/ (sources)."""
    parts = path.split("/")
    if parts[1] == "include":
        return "/".join(parts[3:]) if parts[2] == "synth" else None
    return "/".join(parts[2:])


def folder_of(path, split):
    """The folder unit of a library file, or None for a file at the library's top."""
    name = logical(path)
    if name is None:
        return None
    parts = name.split("/")
    if len(parts) == 1:
        return None
    if parts[0] in split:
        return "/".join(parts[:2]) if len(parts) > 2 else parts[0]
    return parts[0]


def resolve(root, path, include, headers):
    """The library file an include names, or None when it is outside the libraries."""
    if include.startswith("synth/"):
        return headers.get(include)
    library = path.split("/")[0]
    for candidate in (os.path.join(os.path.dirname(path), include),
                      os.path.join(library, "src", include), os.path.join(library, include)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def find_cycle(edges):
    """One circle of the folder graph as a list of folders, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for successor in sorted(edges.get(node, ())):
            if state.get(successor) == 1:
                return stack[stack.index(successor):] + [successor]
            if successor not in state:
                found = visit(successor)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root, libraries=LIBRARIES, split=SPLIT):
    problems = []
    headers = {}
    for library in libraries:
        base = os.path.join(root, library, "include")
        for folder, _, names in os.walk(base):
            for name in names:
                full = os.path.join(folder, name)
                headers[os.path.relpath(full, base)] = os.path.relpath(full, root)
    height = {library: index for index, library in enumerate(libraries)}
    for library in libraries:
        edges = {}
        evidence = {}
        for path in library_files(root, library):
            with open(os.path.join(root, path), encoding="utf-8") as handle:
                text = handle.read()
            for include in INCLUDE.findall(text):
                target = resolve(root, path, include, headers)
                if target is None:
                    continue
                owner = target.split("/")[0]
                if owner != library and height[owner] >= height[library]:
                    problems.append(f"{path}: includes {include} of {owner}, which is not below {library}")
                    continue
                if owner != library:
                    continue
                source, destination = folder_of(path, split), folder_of(target, split)
                if source is None or destination is None or source == destination:
                    continue
                edges.setdefault(source, set()).add(destination)
                evidence.setdefault((source, destination), f"{path} includes {include}")
        cycle = find_cycle(edges)
        if cycle:
            steps = "\n".join(f"    {a} -> {b}: {evidence[(a, b)]}" for a, b in zip(cycle, cycle[1:]))
            problems.append(f"{library}: its folders depend on each other in a circle: "
                            f"{' -> '.join(cycle)}\n{steps}")
    return problems


def self_test():
    """Small trees that must pass or fail as marked."""
    cases = [
        ("a clean stack", {
            "low/include/synth/a/a.hpp": "",
            "low/src/a/a.cpp": '#include "synth/a/a.hpp"\n',
            "high/include/synth/b/b.hpp": '#include "synth/a/a.hpp"\n',
            "high/src/c/c.cpp": '#include "synth/b/b.hpp"\n#include "private.hpp"\n',
            "high/src/private.hpp": "",
        }, None),
        ("an upward include", {
            "low/include/synth/a/a.hpp": '#include "synth/b/b.hpp"\n',
            "high/include/synth/b/b.hpp": "",
        }, "not below low"),
        ("a circle through a source", {
            "low/include/synth/a/a.hpp": "",
            "low/include/synth/b/b.hpp": '#include "synth/a/a.hpp"\n',
            "low/src/a/a.cpp": '#include "synth/b/b.hpp"\n',
        }, "circle: a -> b -> a"),
        ("a circle through a private header", {
            "low/include/synth/a/a.hpp": "",
            "low/src/a/helper.hpp": '#include "b/more.hpp"\n',
            "low/src/b/more.hpp": '#include "synth/a/a.hpp"\n',
        }, "circle: a -> b -> a"),
        ("a circle among the sub-folders of a split folder", {
            "low/include/synth/modular/x/x.hpp": '#include "synth/modular/y/y.hpp"\n',
            "low/include/synth/modular/y/y.hpp": '#include "synth/modular/x/x.hpp"\n',
        }, "circle: modular/x -> modular/y -> modular/x"),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as handle:
                    handle.write(text)
            problems = check(root, ["low", "high"], {"modular"})
        found = "\n".join(problems)
        if expected is None and problems or expected is not None and expected not in found:
            print(f"self-test: {name}: expected {expected or 'no problem'}, found {found or 'none'}")
            failed = 1
    print("self-test: " + ("FAILED" if failed else "passed"))
    return failed


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(arguments) == 2 and arguments[0] == "--root":
        root = arguments[1]
    elif arguments:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"include check: {len(LIBRARIES)} synthesizer libraries, no upward include, no circle among folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
