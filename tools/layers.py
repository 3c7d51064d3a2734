#!/usr/bin/env python3
"""Checks that no source folder includes a header of a layer above its own.

Usage:  python3 tools/layers.py [--root DIR] [--quiet]

The layers, lowest first; a folder may include headers of its own layer and
of the layers below it:
  platform                                        POSIX and SDL2 services
  core config render gpu devices disc generated   the console
  overlay state mods                              services over the console
  host                                            the per-vblank host loop
  frontend debug                                  the start-up, the debug server
Where a lower layer must reach a higher one, it owns a hook record that the
higher layer installs at start-up (docs/architecture.md), never an include.

Every include of the form #include "folder/..." (or <folder/...>) in the C
and C++ sources under the layer folders of DIR (default: the folder above
this script) is checked. Each include that runs upward is printed as
"file:line: from -> to (header)", then a summary by pair of folders.
Exit status: 0 when no include runs upward, 1 when one does, 2 when DIR
holds none of the layer folders (nothing would have been checked).
"""
import argparse
import os
import re
import sys

LAYERS = (
    ("platform",),
    ("core", "config", "render", "gpu", "devices", "disc", "generated"),
    ("overlay", "state", "mods"),
    ("host",),
    ("frontend", "debug"),
)
LEVEL = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hh", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/([^">]+)[">]')


def upward_includes(root):
    """(path relative to root, line number, from folder, to folder, header)
    for every include under root's layer folders that names a higher layer."""
    found = []
    for folder in sorted(LEVEL):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for here, dirs, names in os.walk(top):
            dirs.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(here, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target in LEVEL and LEVEL[target] > LEVEL[folder]:
                            found.append((os.path.relpath(path, root), number, folder, target,
                                          f"{target}/{m.group(2)}"))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description="Checks the include layering of the source folders.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the project folder to check (default: the one above tools/)")
    parser.add_argument("--quiet", action="store_true", help="print only the summary")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    if not any(os.path.isdir(os.path.join(root, folder)) for folder in LEVEL):
        print(f"layers: {root} holds none of the layer folders; nothing checked", file=sys.stderr)
        return 2

    found = upward_includes(root)
    if not args.quiet:
        for path, number, src, dst, header in found:
            print(f"{path}:{number}: {src} -> {dst} ({header})")
    pairs = {}
    for _, _, src, dst, _ in found:
        pairs[(src, dst)] = pairs.get((src, dst), 0) + 1
    for (src, dst), n in sorted(pairs.items()):
        print(f"{src} -> {dst}: {n} include{'s' if n != 1 else ''} run{'' if n != 1 else 's'} upward")
    if not found:
        print("no include runs upward")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
