"""End-to-end runs of the program from a folder of its own: the executable,
its bundled BIOS and its icon hard-linked (or copied) into the test's folder,
so that what a run writes beside the executable (memory cards, keybinds.ini,
input.ini, mods/state.toml, debug_out/) lands there and never in the build
folder, where `make run` keeps the user's files."""
import os
import shutil


def place_program(program, work):
    """Places the program found at `program` (the build folder's executable)
    in `work` and returns the path of the copy."""
    build = os.path.dirname(os.path.abspath(program))
    name = os.path.basename(program)
    for rel in (name, "bios/openbios.bin", "assets/kestrovan.png"):
        src = os.path.join(build, rel)
        if not os.path.exists(src):
            continue
        dst = os.path.join(work, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        try:
            os.link(src, dst)
        except OSError:
            shutil.copy2(src, dst)
    return os.path.join(work, name)
