#!/usr/bin/env python3
"""The program's host-loop diagnostics end to end on the demo.

perf: `kestrovan --headless` with PSX_RUNTIME_PERF_DIAG=1,
  PSX_RUNTIME_PERF_DIAG_MS=250 and PSX_BENCH_WINDOW=1:121 prints the start
  line, cadence lines and one "[BENCH] window=1:121 frames=120" line (a
  window of two guest seconds: the run lasts no longer than its lines need).
presents: on the virtual X display its CTest entry gives it, windowed with
  each renderer and PSX_RUNTIME_PERF_DIAG_MS=500, Start pressed on the
  title (XTest): in the demo's scene every cadence line
  counts about one present per guest frame, and its longest gap between
  two presents lies between the mean gap and twice the interval.
menu: on the virtual X display its CTest entry gives it, F7 opens the
  save-state menu, Shift+Return saves slot 1, F7 and Return load it; with
  PSX_POST_LOAD_PROBE=1 the load arms the probe, the drive's boost follows
  and 300 vblanks later the probe reports DONE. Keys go in through XTest.

usage: host_program_e2e.py perf|presents|menu <kestrovan> <demo build folder>
"""
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from e2e_helpers import DemoRun  # noqa: E402
from program_copy import place_program  # noqa: E402


class Child(DemoRun):
    """The program in a temporary folder of its own, read as it runs."""

    def __init__(self, program, demo, extra_args, extra_env):
        self.work = tempfile.mkdtemp(prefix="kv_host_e2e_")
        program = place_program(program, self.work)
        super().__init__(program, self.work, demo, extra_args, dict(os.environ, SDL_AUDIODRIVER="dummy", **extra_env))

    def stop(self):
        super().stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def fail(self, what):
        print("FAIL: %s in:\n%s" % (what, self.log.decode(errors="replace")[-20000:]))
        return 1


def run_perf(program, demo):
    child = Child(program, demo, ["--headless"],
                  {"PSX_RUNTIME_PERF_DIAG": "1", "PSX_RUNTIME_PERF_DIAG_MS": "250", "PSX_BENCH_WINDOW": "1:121"})
    try:
        missing = child.wait_for([b"kestrovan: runtime perf diagnostics enabled: interval=250 ms, bench=1:121\n",
                                  b"[BENCH] window=1:121 frames=120 wall_ms=", b"kestrovan: runtime cadence: guest="],
                                 120)
        if missing:
            return child.fail("missing %r" % missing)
        child.wait_for([b"never"], 1.0)
        if child.log.count(b"[BENCH]") != 1:
            return child.fail("not one [BENCH] line")
        print("host perf e2e: ok")
        return 0
    finally:
        child.stop()


CADENCE = re.compile(rb"kestrovan: runtime cadence: guest=([0-9.]+) Hz, .*"
                     rb"; presents=\+(\d+) in ([0-9.]+) s, longest_present_gap=([0-9.]+) ms\n")


def run_presents(program, demo):
    keys = Keys()
    for renderer in ("software", "opengl"):
        child = Child(program, demo, ["--renderer", renderer],
                      {"PSX_RUNTIME_PERF_DIAG": "1", "PSX_RUNTIME_PERF_DIAG_MS": "500", "LIBGL_ALWAYS_SOFTWARE": "1"})
        try:
            # Start (Return) on the title brings the scene on sooner; a tap
            # that misses the title only leaves it to run out.
            if child.wait_for([b"kestrovan guest: demo: card result"], 120):
                return child.fail("%s: no title" % renderer)
            if keys.focus_program_window():
                keys.tap(Keys.RETURN)
            scene = b"kestrovan guest: demo: scene\n"
            if child.wait_for([scene], 120):
                return child.fail("%s: no scene" % renderer)
            # Lines that start after the scene's line: the second on.
            lines = []
            end = time.time() + 60
            while len(lines) < 4 and time.time() < end and child.proc.poll() is None:
                child.wait_for([b"never"], 0.1)
                lines = CADENCE.findall(child.log[child.log.index(scene):])
            if len(lines) < 4:
                return child.fail("%s: fewer than 4 cadence lines in the scene" % renderer)
            for guest, presents, secs, gap in lines[1:4]:
                frames, presents, secs, gap = float(guest) * float(secs), int(presents), float(secs), float(gap)
                if presents < 1 or abs(presents - frames) > 2 + 0.05 * frames:
                    return child.fail("%s: %d presents for %.1f guest frames" % (renderer, presents, frames))
                if not 1000.0 * secs / presents <= gap <= 2000.0 * secs:
                    return child.fail("%s: longest gap %.2f ms for %d presents in %.3f s" %
                                      (renderer, gap, presents, secs))
        finally:
            child.stop()
    print("host presents e2e: ok")
    return 0


class Keys:
    """Key presses on the X display through the XTest extension."""

    F7, RETURN, SHIFT = 0xFFC4, 0xFF0D, 0xFFE1

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.t = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("no X display")

    def focus_program_window(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        self.x.XQueryTree(self.dpy, self.x.XDefaultRootWindow(self.dpy), ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(n))
        for i in range(n.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.dpy, children[i], ctypes.byref(name)) and name.value and \
                    b"kestrovan" in name.value.lower():
                self.x.XSetInputFocus(self.dpy, children[i], 2, 0)
                self.x.XFlush(self.dpy)
                return True
        return False

    def key(self, sym, down):
        self.t.XTestFakeKeyEvent(self.dpy, self.x.XKeysymToKeycode(self.dpy, sym), 1 if down else 0, 0)
        self.x.XFlush(self.dpy)
        time.sleep(0.15)

    def tap(self, sym, shift=False):
        if shift:
            self.key(self.SHIFT, True)
        self.key(sym, True)
        self.key(sym, False)
        if shift:
            self.key(self.SHIFT, False)


def run_menu(program, demo):
    child = Child(program, demo, [], {"PSX_POST_LOAD_PROBE": "1", "LIBGL_ALWAYS_SOFTWARE": "1"})
    try:
        if child.wait_for([b"kestrovan: "], 60):
            return child.fail("no start")
        keys = Keys()
        end = time.time() + 30
        while not keys.focus_program_window():
            if time.time() > end:
                return child.fail("no program window")
            time.sleep(0.5)
        # Into the demo's frames: its card is saved and the title follows.
        if child.wait_for([b"kestrovan guest: demo: card result"], 60):
            return child.fail("no title")
        # No wait for the menu: the keys queued behind F7 belong to the
        # menu's loop, whenever the program gets to them.
        keys.tap(Keys.F7)
        keys.tap(Keys.RETURN, shift=True)
        missing = child.wait_for([b"savestate: SAVED slot 0 "], 30)
        if missing:
            return child.fail("no save")
        child.wait_for([b"never"], 1.0)
        keys.tap(Keys.F7)
        keys.tap(Keys.RETURN)
        missing = child.wait_for([
            b"savestate: LOADED slot 0 ",
            b"savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n",
            b"cdrom: savestate boost armed for 180 vblanks",
            b"post_load_probe #299: ",
            b"post_load_probe DONE: n=300 "], 90)
        if missing:
            return child.fail("missing %r" % missing)
        if child.proc.poll() is not None:
            return child.fail("ended early (%r)" % child.proc.returncode)
        print("host menu e2e: ok")
        return 0
    finally:
        child.stop()


def main():
    mode, program, demo = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = {"perf": run_perf, "presents": run_presents, "menu": run_menu}
    return runs[mode](program, demo)


if __name__ == "__main__":
    sys.exit(main())
