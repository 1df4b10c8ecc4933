#!/usr/bin/env python3
"""The includes of src/ held to the layers of docs/development.md.

    layers_test.py check ROOT    the tree at ROOT: no include cycle, every file in a layer, and
                                 at most UPWARD_MOST includes from a layer up to a higher one
    layers_test.py self-test     the checker on small trees with the faults it is to find

The layers are read from the numbered list of the "## Layers" section, bottom first: each item
names its modules in backquotes, a module being a file name of src/ without its suffix.
"""

import os
import re
import sys
import tempfile

UPWARD_MOST = 5

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ITEM = re.compile(r"^\d+\. \*\*([^*]+)\*\*")


def layers_read(doc_text):
    """The layers' names and, for each module, its layer's index from 0 at the bottom."""
    section = re.search(r"^## Layers\n(.*?)(?=^## |\Z)", doc_text, re.M | re.S)
    if section is None:
        raise ValueError("no '## Layers' section")
    names, layer_of, current = [], {}, None
    for line in section.group(1).splitlines():
        item = ITEM.match(line)
        if item:
            names.append(item.group(1))
            current = len(names) - 1
            line = line[item.end():]
        elif not line.strip():
            current = None
        if current is None:
            continue
        for module in re.findall(r"`([a-z0-9_]+)`", line):
            if module in layer_of:
                raise ValueError(f"{module} is in two layers")
            layer_of[module] = current
    if not names:
        raise ValueError("the '## Layers' section lists no layer")
    return names, layer_of


def includes_read(src):
    """Each file of src and the files of src it includes."""
    graph = {}
    for name in sorted(os.listdir(src)):
        if name.endswith((".h", ".cpp")):
            with open(os.path.join(src, name), encoding="utf-8") as f:
                found = INCLUDE.findall(f.read())
            graph[name] = [h for h in found if os.path.exists(os.path.join(src, h))]
    return graph


def cycle_find(graph):
    """A cycle of includes as the list of its files, first one repeated at the end; or None."""
    state, path = {}, []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in graph:
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def module_of(name):
    return name.rsplit(".", 1)[0]


def check(root):
    """The faults found in the tree at root, and the upward includes, each as a line."""
    with open(os.path.join(root, "docs", "development.md"), encoding="utf-8") as f:
        names, layer_of = layers_read(f.read())
    graph = includes_read(os.path.join(root, "src"))
    faults = []
    modules = {module_of(n) for n in graph}
    for module in sorted(modules - set(layer_of)):
        faults.append(f"src/{module}: in no layer")
    for module in sorted(set(layer_of) - modules):
        faults.append(f"{module}: a layer names it, but src/ has no such file")
    cycle = cycle_find(graph)
    if cycle:
        faults.append("include cycle: " + " -> ".join(cycle))
    upward = []
    for name, headers in graph.items():
        low = layer_of.get(module_of(name))
        for header in headers:
            high = layer_of.get(module_of(header))
            if low is not None and high is not None and high > low:
                upward.append(f"src/{name} ({names[low]}) includes {header} ({names[high]})")
    if len(upward) > UPWARD_MOST:
        faults.append(f"{len(upward)} includes run up to a higher layer, at most {UPWARD_MOST}")
    return faults, upward


def tree_make(folder, files, layers):
    os.makedirs(os.path.join(folder, "src"))
    os.makedirs(os.path.join(folder, "docs"))
    for name, included in files.items():
        with open(os.path.join(folder, "src", name), "w", encoding="utf-8") as f:
            f.write("".join(f'#include "{h}"\n' for h in included))
    lines = ["# Development", "", "## Layers", ""]
    for i, (name, modules) in enumerate(layers, 1):
        lines.append(f"{i}. **{name}**: " + ", ".join(f"`{m}`" for m in modules))
    lines += ["", "## After", "", "1. **not a layer**: `other`"]
    with open(os.path.join(folder, "docs", "development.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def self_test():
    """Each tree with the fault that the check must report, or with none."""
    cases = [
        ("clean, down and sideways", {"a.h": [], "a.cpp": ["a.h"], "b.h": ["a.h"],
                                      "b.cpp": ["b.h", "c.h"], "c.h": []},
         [("low", ["a"]), ("high", ["b", "c"])], None, 0),
        ("a cycle of headers", {"a.h": ["b.h"], "b.h": ["c.h"], "c.h": ["a.h"]},
         [("one", ["a", "b", "c"])], "include cycle: a.h -> b.h -> c.h -> a.h", 0),
        ("a file in no layer", {"a.h": [], "d.cpp": ["a.h"]}, [("one", ["a"])],
         "src/d: in no layer", 0),
        ("a layer names a file that is gone", {"a.h": []}, [("one", ["a", "gone"])],
         "gone: a layer names it", 0),
        ("upward includes, as many as allowed",
         {"low.cpp": [f"h{i}.h" for i in range(UPWARD_MOST)],
          **{f"h{i}.h": [] for i in range(UPWARD_MOST)}},
         [("low", ["low"]), ("high", [f"h{i}" for i in range(UPWARD_MOST)])], None, UPWARD_MOST),
        ("one upward include too many",
         {"low.cpp": [f"h{i}.h" for i in range(UPWARD_MOST + 1)],
          **{f"h{i}.h": [] for i in range(UPWARD_MOST + 1)}},
         [("low", ["low"]), ("high", [f"h{i}" for i in range(UPWARD_MOST + 1)])],
         f"{UPWARD_MOST + 1} includes run up", UPWARD_MOST + 1),
    ]
    failed = 0
    for label, files, layers, fault, upward_nb in cases:
        with tempfile.TemporaryDirectory() as folder:
            tree_make(folder, files, layers)
            faults, upward = check(folder)
        found = any(fault in f for f in faults) if fault else not faults
        if not found or len(upward) != upward_nb:
            failed += 1
            print(f"FAIL {label}: faults {faults}, {len(upward)} upward, wanted "
                  f"{fault or 'none'} and {upward_nb} upward")
        else:
            print(f"ok   {label}")
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "self-test":
        return self_test()
    if len(sys.argv) != 3 or sys.argv[1] != "check":
        sys.exit(__doc__.strip().splitlines()[2].strip())
    faults, upward = check(sys.argv[2])
    for line in upward:
        print("up:", line)
    for line in faults:
        print("FAULT:", line)
    print(f"layers: {len(upward)} includes run up (at most {UPWARD_MOST}), "
          f"{'no' if not faults else len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
