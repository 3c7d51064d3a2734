#!/usr/bin/env python3
"""The program on the OpenGL renderer end to end, on the virtual X display
its CTest entry gives it: `kestrovan --renderer opengl` with the demo's
game.toml and disc prints the OpenGL lines, runs the demo's frames (its
title, where Start is pressed through XTest, the movie and the scene), and a
stop request (the window manager's close, here SIGTERM, which the host loop
honours the same way) ends it with code 0.

usage: gl_program_e2e.py <kestrovan> <demo build folder>
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from program_copy import place_program  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_program_e2e import Keys  # noqa: E402

WANT = [
    b"kestrovan: renderer backend requested: opengl",
    b"kestrovan: OpenGL context created (",
    b"kestrovan: GL GPU pipeline ready (internal scale 1x",
    b"kestrovan: GL temporal frame blending disabled (host ",
]


def main():
    program, demo = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kv_gl_e2e_")
    program = place_program(program, work)
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1")
    child = subprocess.Popen(
        [program, "--renderer", "opengl", "--memcard-dir", os.path.join(work, "cards"),
         "--game", os.path.join(demo, "game.toml"), "--disc", os.path.join(demo, "demo_disc.cue")],
        cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    log = b""

    def wait_for(texts, seconds):
        nonlocal log
        end = time.time() + seconds
        while not all(t in log for t in texts) and time.time() < end:
            r, _, _ = select.select([child.stdout], [], [], 0.1)
            if r:
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                log += chunk
        return [t for t in texts if t not in log]

    try:
        missing = wait_for(WANT, 60)
        if missing:
            print("FAIL: missing %r in:\n%s" % (missing, log.decode(errors="replace")))
            return 1
        # The demo's frames on the OpenGL renderer: Start (Return) on the
        # title brings the movie and the scene on sooner; a tap that misses
        # the title only leaves it to run out.
        if wait_for([b"kestrovan guest: demo: card result"], 60):
            print("FAIL: no title:\n%s" % log.decode(errors="replace"))
            return 1
        keys = Keys()
        if keys.focus_program_window():
            keys.tap(Keys.RETURN)
        if wait_for([b"kestrovan guest: demo: scene\n"], 60):
            print("FAIL: no scene:\n%s" % log.decode(errors="replace"))
            return 1
        wait_for([b"never"], 0.5)  # the scene's frames
        if child.poll() is not None:
            print("FAIL: ended early (%r):\n%s" % (child.returncode, log.decode(errors="replace")))
            return 1
        child.send_signal(signal.SIGTERM)
        rest, _ = child.communicate(timeout=30)
        log += rest
        if child.returncode != 0:
            print("FAIL: exit code %r:\n%s" % (child.returncode, log.decode(errors="replace")))
            return 1
        print("gl program e2e: ok")
        return 0
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
