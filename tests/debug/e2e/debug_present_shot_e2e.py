#!/usr/bin/env python3
"""The presented frame saved on request, end to end: the program runs the
demo in a window with --debug-port and a socket client asks for shots into
folders of debug_out that do not exist yet. The shot must land at the path
asked for, inside debug_out, with its folders made; a folder that cannot be
made (a file stands in its way) is refused at once, and the last shot's
result stays the written one. A path past the presenter's limit is refused
for that reason, and a debug_out that is a link is followed.

usage: debug_present_shot_e2e.py <kestrovan> <demo build folder> <renderer>
"""
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from program_copy import place_program  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debug_server_e2e import (command, fail, free_port, png_size, run_script, start_program,  # noqa: E402
                              stop_program, wait_display_on)  # noqa: E402


def shot(port, path):
    """Stages a shot of the next presented frame and waits until the
    presenter has taken it; the present_shot_seq reply after it."""
    before = command(port, {"cmd": "present_shot_seq", "id": 1})["seq"]
    r = command(port, {"cmd": "present_shot", "id": 2, "path": path})
    if r != {"id": 2, "ok": True, "path": path, "staged": True, "seq": before}:
        fail("present_shot %s: %r" % (path, r))
    end = time.time() + 60
    while time.time() < end:
        seq = command(port, {"cmd": "present_shot_seq", "id": 3})
        if seq["seq"] != before:
            return seq
        time.sleep(0.05)
    fail("the shot %s was never taken" % path)


def main():
    program, demo, renderer = sys.argv[1], sys.argv[2], sys.argv[3]
    port = free_port()
    work = tempfile.mkdtemp(prefix="kv_dbg_shot_e2e_")
    program = place_program(program, work)
    debug_out = os.path.join(work, "debug_out")
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1", PSX_DISPLAY_RING="0")
    child, log = start_program(program, demo, port, work, env, front=("--renderer", renderer))
    try:
        # The demo's display is on once its title draws.
        wait_display_on(port, log=log)

        if os.path.exists(os.path.join(debug_out, "sub")):
            fail("debug_out/sub exists before the first shot")
        seq = shot(port, "sub/dir/p.png")
        target = os.path.join(debug_out, "sub", "dir", "p.png")
        if seq["wrote"] != 1 or not os.path.isfile(target):
            fail("present_shot of sub/dir/p.png: %r, files %r" % (seq, sorted(os.listdir(debug_out))))
        w, h = png_size(target)
        if w < 320 or h < 240:
            fail("the shot is %dx%d" % (w, h))

        # A file where a folder must go: refused at once, nothing staged.
        with open(os.path.join(debug_out, "sub", "file"), "w") as f:
            f.write("x")
        before = command(port, {"cmd": "present_shot_seq", "id": 4})
        r = command(port, {"cmd": "present_shot", "id": 5, "path": "sub/file/q.png"})
        if r != {"id": 5, "ok": False, "error": "cannot open file"}:
            fail("present_shot under a file: %r" % r)
        # Judged by order: a shot staged by the refusal would be taken at a
        # present before, or at the latest together with, the next one
        # asked for, so exactly one take follows, the written one. The pause
        # only gives a wrongly staged shot presents of its own to show in.
        time.sleep(0.5)
        r = command(port, {"cmd": "present_shot", "id": 8, "path": "sub/r.png"})
        if r != {"id": 8, "ok": True, "path": "sub/r.png", "staged": True, "seq": before["seq"]}:
            fail("a refused shot was taken: %r then %r" % (before, r))
        after = command(port, {"cmd": "present_shot_seq", "id": 3})
        end = time.time() + 60  # a hang guard
        while after["seq"] == before["seq"] and time.time() < end:
            time.sleep(0.05)
            after = command(port, {"cmd": "present_shot_seq", "id": 3})
        if after != {"id": 3, "ok": True, "seq": before["seq"] + 1, "wrote": 1} or \
                not os.path.isfile(os.path.join(debug_out, "sub", "r.png")):
            fail("a refused shot was taken: %r then %r" % (before, after))

        # A path longer than the presenter's 511 characters once resolved is
        # refused for that reason, and leaves no folder behind.
        base = os.path.realpath(debug_out) + "/"
        over = "long/" + "d" * 200 + "/" + "e" * (512 - len(base) - 210) + ".png"
        r = command(port, {"cmd": "present_shot", "id": 7, "path": over})
        if r != {"id": 7, "ok": False, "error": "resolved path longer than 511 characters", "path": over}:
            fail("present_shot past 511 characters: %r" % r)
        if os.path.exists(os.path.join(debug_out, "long")):
            fail("the refused shot left its folders")

        # debug_out a link: the shot lands where it leads.
        linked = os.path.join(work, "linked_out")
        os.mkdir(linked)
        os.rename(debug_out, os.path.join(work, "debug_out_before"))
        os.symlink(linked, debug_out)
        seq = shot(port, "l/p.png")
        if seq["wrote"] != 1 or png_size(os.path.join(linked, "l", "p.png"))[0] < 320:
            fail("present_shot through a linked debug_out: %r, files %r" % (seq, os.listdir(linked)))

        r = command(port, {"cmd": "quit", "id": 6})
        if r != {"id": 6, "ok": True}:
            fail("quit: %r" % r)
        child.wait(timeout=60)
        print("debug present_shot e2e (%s): ok, %dx%d" % (renderer, w, h))
    finally:
        stop_program(child)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
