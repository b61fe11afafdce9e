#!/usr/bin/env python3
"""Checks the include structure of every library of the repository.

A library is a top-level folder with both include/ and src/; its headers sit
below include/<namespace>/, the one folder there. The libraries a library may
use are the ones it links, directly or through others, as its CMakeLists.txt
names them (DEPS and PRIVATE_DEPS of tavrino_library, or target_link_libraries
of a plain add_library; TEST_DEPS are the tests' and do not count). This check
reads the quoted #include lines of every library's include/ and src/ and fails
on:
  - two libraries that link each other, directly or through others;
  - an include of a header of a library the includer does not link: CMake's
    include paths make most of these compile errors already, and this names
    them plainly;
  - a circle among the folders of one library: a folder is a directory right
    below include/<namespace>/ or src/ (the same name in both is one folder),
    the files right at their top are the library's root, and for the folders
    named in SPLIT each directory right below is a folder of its own; so that
    every folder a library's README lists can be read as using only the
    folders after it.

Usage: check-includes.py [--root DIR]     check the tree (default: this repo)
       check-includes.py --self-test      check the checker on small trees
Exits with 0 when the structure holds and 1 (with the reasons) when not.
"""
import os
import re
import sys
import tempfile

# Library -> folders whose sub-folders are the units of the circle check.
SPLIT = {"synth-modular": {"modular"}}
ROOT = "(root)"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h")


def find_libraries(root):
    """Every top-level folder with include/ and src/, build folders aside."""
    return sorted(name for name in os.listdir(root)
                  if not name.startswith((".", "build"))
                  and os.path.isdir(os.path.join(root, name, "include"))
                  and os.path.isdir(os.path.join(root, name, "src")))


# --- What each library links, read from its CMakeLists.txt ------------------

def strip_comments(text):
    kept, quoted, index = [], False, 0
    while index < len(text):
        char = text[index]
        if quoted and char == "\\":
            kept.append(text[index:index + 2])
            index += 2
            continue
        if char == '"':
            quoted = not quoted
        elif char == "#" and not quoted:
            end = text.find("\n", index)
            index = len(text) if end < 0 else end
            continue
        kept.append(char)
        index += 1
    return "".join(kept)


def cmake_commands(text):
    """The commands of a CMake file as (lower-case name, [(argument, quoted)])."""
    text = strip_comments(text)
    call = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*\(')
    argument = re.compile(r'\s+|"((?:\\.|[^"\\])*)"|\(|\)|[^\s()"]+|.')
    commands, position = [], 0
    while (match := call.search(text, position)) is not None:
        arguments, depth, position = [], 0, match.end()
        while position < len(text):
            token = argument.match(text, position)
            position = token.end()
            word = token.group(0)
            if word == ")":
                if depth == 0:
                    break
                depth -= 1
            elif word == "(":
                depth += 1
            elif token.group(1) is not None:
                arguments.append((token.group(1), True))
            elif not word.isspace():
                arguments.append((word, False))
        commands.append((match.group(1).lower(), arguments))
    return commands


def expand(arguments, variables):
    """Arguments with ${variables} put in and generator expressions read as their value."""
    values = []
    for text, quoted in arguments:
        for _ in range(8):
            replaced = re.sub(r'\$\{([^${}]*)\}', lambda m: ";".join(variables.get(m.group(1), [])), text)
            if replaced == text:
                break
            text = replaced
        text = re.sub(r'\$<[A-Za-z_]+:([^<>]*)>', r'\1', text)
        values.extend([text] if quoted else [part for part in text.split(";") if part])
    return values


def read_targets(commands, variables, targets):
    """Adds the libraries declared by `commands` to `targets` (name -> linked names).

    set, list(APPEND) and foreach are followed; the branches of an if are
    both read, so a library linked only in some configurations counts.
    """
    index = 0
    while index < len(commands):
        name, arguments = commands[index]
        index += 1
        if name == "foreach":
            depth, end = 1, index
            while end < len(commands):
                depth += {"foreach": 1, "endforeach": -1}.get(commands[end][0], 0)
                if depth == 0:
                    break
                end += 1
            body, index = commands[index:end], end + 1
            values = expand(arguments, variables)
            if not values:
                continue
            items = values[1:]
            if items[:2] == ["IN", "LISTS"]:
                items = [item for var in items[2:] for item in variables.get(var, [])]
            elif items[:2] == ["IN", "ITEMS"]:
                items = items[2:]
            for item in items:
                variables[values[0]] = [item]
                read_targets(body, variables, targets)
            continue
        values = expand(arguments, variables)
        if not values:
            continue
        if name == "set":
            variables[values[0]] = values[1:]
        elif name == "list" and values[0] == "APPEND" and len(values) > 1:
            variables.setdefault(values[1], []).extend(values[2:])
        elif name == "tavrino_library":
            linked, keyword = [], None
            for value in values[1:]:
                if value in ("DEPS", "PRIVATE_DEPS", "TEST_DEPS", "COMPILED_ALONE", "OWN_TESTS", "EXCLUDE"):
                    keyword = value
                elif keyword in ("DEPS", "PRIVATE_DEPS"):
                    linked.append(value)
            targets.setdefault(values[0], []).extend(linked)
        elif name == "add_library":
            targets.setdefault(values[0], []).extend(values[2:] if values[1:2] == ["ALIAS"] else [])
        elif name == "target_link_libraries" and values[0] in targets:
            targets[values[0]].extend(value for value in values[1:]
                                      if value not in ("PUBLIC", "PRIVATE", "INTERFACE"))


def linked_libraries(root, libraries):
    """Library folder -> the library folders it may include (itself among them),
    and library folder -> the other library folders it links directly."""
    links, owner = {}, {}
    for library in libraries:
        path = os.path.join(root, library, "CMakeLists.txt")
        declared = {}
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as handle:
                read_targets(cmake_commands(handle.read()), {}, declared)
        for target, linked in declared.items():
            owner[target] = library
            links[target] = linked
    allowed, direct = {}, {}
    for library in libraries:
        direct[library] = {owner[linked] for target, folder in owner.items() if folder == library
                           for linked in links[target] if linked in owner} - {library}
        seen = set()
        pending = [target for target, folder in owner.items() if folder == library]
        while pending:
            target = pending.pop()
            if target in seen:
                continue
            seen.add(target)
            pending.extend(links.get(target, ()))
        allowed[library] = {library} | {owner[target] for target in seen if target in owner}
    return allowed, direct


# --- Folders and includes ---------------------------------------------------

def namespace_of(root, library):
    """The one folder in the library's include/, or None when there is not exactly one."""
    base = os.path.join(root, library, "include")
    folders = [name for name in os.listdir(base) if os.path.isdir(os.path.join(base, name))]
    return folders[0] if len(folders) == 1 else None


def library_files(root, library):
    for part in ("include", "src"):
        base = os.path.join(root, library, part)
        for folder, _, names in os.walk(base):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def folder_of(path, namespace, split):
    """The folder unit of a library file: a folder, ROOT, or None outside the namespace."""
    parts = path.split("/")
    if parts[1] == "include":
        if parts[2] != namespace:
            return None
        parts = parts[3:]
    else:
        parts = parts[2:]
    if len(parts) == 1:
        return ROOT
    if parts[0] in split:
        return "/".join(parts[:2]) if len(parts) > 2 else parts[0]
    return parts[0]


def resolve(root, path, include, headers):
    """The library file an include names, or None when it is outside the libraries.

    Searched as the compiler does: beside the includer, then the includer's
    own include/, src/ and folder, then every library's include/.
    """
    library = path.split("/")[0]
    for candidate in (os.path.join(os.path.dirname(path), include), os.path.join(library, "include", include),
                      os.path.join(library, "src", include), os.path.join(library, include)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return headers.get(include)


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


def check(root, split=SPLIT):
    problems = []
    libraries = find_libraries(root)
    allowed, direct = linked_libraries(root, libraries)
    cycle = find_cycle(direct)
    if cycle:
        problems.append(f"the libraries link each other in a circle: {' -> '.join(cycle)}")
    headers = {}
    for library in libraries:
        base = os.path.join(root, library, "include")
        for folder, _, names in os.walk(base):
            for name in names:
                full = os.path.join(folder, name)
                headers.setdefault(os.path.relpath(full, base), os.path.relpath(full, root))
    for library in libraries:
        namespace = namespace_of(root, library)
        if namespace is None:
            problems.append(f"{library}/include/ should hold exactly one folder, the library's namespace")
            continue
        edges = {}
        evidence = {}
        units = split.get(library, set())
        for path in library_files(root, library):
            with open(os.path.join(root, path), encoding="utf-8") as handle:
                text = handle.read()
            source = folder_of(path, namespace, units)
            for include in INCLUDE.findall(text):
                target = resolve(root, path, include, headers)
                if target is None:
                    continue
                owner = target.split("/")[0]
                if owner not in allowed[library]:
                    problems.append(f"{path}: includes {include} of {owner}, which {library} does not link")
                    continue
                if owner != library:
                    continue
                destination = folder_of(target, namespace, units)
                if source is None or destination is None or source == destination:
                    continue
                edges.setdefault(source, set()).add(destination)
                evidence.setdefault((source, destination), f"{path} includes {include}")
        cycle = find_cycle(edges)
        if cycle:
            steps = "\n".join(f"    {a} -> {b}: {evidence[(a, b)]}" for a, b in zip(cycle, cycle[1:]))
            problems.append(f"{library}: its folders depend on each other in a circle: "
                            f"{' -> '.join(cycle)}\n{steps}")
    return problems, libraries


def self_test():
    """Small trees that must pass or fail as marked."""
    # A library is a folder with include/<namespace>/ and src/.
    low = {"low/CMakeLists.txt": "tavrino_library(low DEPS base)\n",
           "low/include/synth/low.hpp": "", "low/src/low.cpp": ""}
    stack = dict(low, **{"high/CMakeLists.txt": "tavrino_library(high DEPS low TEST_DEPS test-support)\n",
                         "high/include/synth/high.hpp": "", "high/src/high.cpp": ""})
    cases = [
        ("a clean stack", dict(stack, **{
            "low/include/synth/a/a.hpp": "",
            "low/src/a/a.cpp": '#include "synth/a/a.hpp"\n',
            "high/include/synth/b/b.hpp": '#include "synth/a/a.hpp"\n',
            "high/src/c/c.cpp": '#include "synth/b/b.hpp"\n#include "private.hpp"\n',
            "high/src/private.hpp": "",
        }), None),
        ("an upward include", dict(stack, **{
            "low/include/synth/a/a.hpp": '#include "synth/b/b.hpp"\n',
            "high/include/synth/b/b.hpp": "",
        }), "synth/b/b.hpp of high, which low does not link"),
        ("an include of a library linked only by the tests", dict(stack, **{
            "high/include/synth/b/b.hpp": '#include "test_support/t.hpp"\n',
            "test-support/CMakeLists.txt": "tavrino_library(test-support)\n",
            "test-support/include/test_support/t.hpp": "",
            "test-support/src/t.cpp": "",
        }), "of test-support, which high does not link"),
        ("a library linked through another, a variable, a loop and a plain target", {
            "bottom/CMakeLists.txt": "tavrino_library(bottom)\n",
            "bottom/include/bottom/b.hpp": "",
            "bottom/src/b.cpp": "",
            "low/CMakeLists.txt": "add_library(low-core STATIC src/a.cpp)\n"
                                  "target_link_libraries(low-core PUBLIC base PRIVATE bottom)\n",
            "low/include/low/a.hpp": "",
            "low/src/a.cpp": '#include "bottom/b.hpp"\n',
            "mid/CMakeLists.txt": "# the lower one when it exists\nset(mid_deps base)\n"
                                  "foreach(dep low-core absent)\n"
                                  "  list(APPEND mid_deps $<TARGET_NAME_IF_EXISTS:${dep}>)\nendforeach()\n"
                                  "tavrino_library(mid_lib DEPS ${mid_deps})\n",
            "mid/include/mid/m.hpp": '#include "low/a.hpp"\n',
            "mid/src/m.cpp": "",
            "top/CMakeLists.txt": 'tavrino_library(top PRIVATE_DEPS "mid_lib")\n',
            "top/include/top/t.hpp": "",
            "top/src/t.cpp": '#include "low/a.hpp"\n#include "mid/m.hpp"\n#include "imgui.h"\n',
        }, None),
        ("two libraries that link each other", dict(stack, **{
            "low/CMakeLists.txt": "tavrino_library(low DEPS base)\ntarget_link_libraries(low PUBLIC high)\n",
        }), "the libraries link each other in a circle: high -> low -> high"),
        ("an include of a library beside the includer", dict(stack, **{
            "side/CMakeLists.txt": "tavrino_library(side DEPS low)\n",
            "side/include/side/s.hpp": "",
            "side/src/s.cpp": "",
            "high/src/c/c.cpp": '#include "side/s.hpp"\n',
        }), "side/s.hpp of side, which high does not link"),
        ("a circle through a source", dict(low, **{
            "low/include/synth/a/a.hpp": "",
            "low/include/synth/b/b.hpp": '#include "synth/a/a.hpp"\n',
            "low/src/a/a.cpp": '#include "synth/b/b.hpp"\n',
        }), "circle: a -> b -> a"),
        ("a circle through a private header", dict(low, **{
            "low/include/synth/a/a.hpp": "",
            "low/src/a/helper.hpp": '#include "b/more.hpp"\n',
            "low/src/b/more.hpp": '#include "synth/a/a.hpp"\n',
        }), "circle: a -> b -> a"),
        ("a circle among the sub-folders of a split folder", dict(low, **{
            "low/include/synth/modular/x/x.hpp": '#include "synth/modular/y/y.hpp"\n',
            "low/include/synth/modular/y/y.hpp": '#include "synth/modular/x/x.hpp"\n',
        }), "circle: modular/x -> modular/y -> modular/x"),
        ("a circle between a sub-folder of a split folder and a folder beside it", dict(low, **{
            "low/include/synth/factory/build.hpp": '#include "synth/modular/host/host.hpp"\n',
            "low/include/synth/modular/host/host.hpp": "",
            "low/src/modular/host/host.cpp": '#include "synth/factory/build.hpp"\n',
        }), "circle: factory -> modular/host -> factory"),
        ("a circle in a library of the program", {
            "app/CMakeLists.txt": "tavrino_library(app_lib DEPS base)\n",
            "app/include/app/state/model.hpp": "",
            "app/src/state/frames.cpp": '#include "app/state/model.hpp"\n#include "views/view.hpp"\n',
            "app/src/views/view.hpp": '#include "app/state/model.hpp"\n',
        }, "app: its folders depend on each other in a circle: state -> views -> state"),
        ("a circle through the root", {
            "kit/CMakeLists.txt": "tavrino_library(kit DEPS base)\n",
            "kit/include/kit/state.hpp": '#include "kit/ui/prefs.hpp"\n',
            "kit/include/kit/ui/prefs.hpp": "",
            "kit/src/ui/jobs.cpp": '#include "kit/state.hpp"\n',
        }, "circle: (root) -> ui -> (root)"),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as handle:
                    handle.write(text)
            problems, _ = check(root, {"low": {"modular"}})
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
    problems, libraries = check(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"include check: {len(libraries)} libraries, no include of a library the includer does not link, "
          "no circle among the folders of a library")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
