#!/usr/bin/env python3
"""The presented picture's geometry through the program: the demo's scene
(or a 24-bit picture) in a 1280 x 960 window, shown by the OpenGL presenter
(from its framebuffer, and as the CPU-drawn frame) and by the software
presenter at the same internal scale, captured with the debug server's
screenshot of the presented frame and compared.

  present_geometry_e2e.py <kestrovan> <build> <supersampling> [<W>x<H> [rgb24]]

With a window size, the window is resized to it once the title shows (as a
user would), so the picture is letterboxed or pillarboxed inside it. With
rgb24 the program shown is the guest test program test_rgb24: a 320 x 240
display in 24-bit mode (both OpenGL presenters then draw the CPU-built
frame), its border at columns 2 and 309 and lines 2 and 237; its last 8
columns are black on every presenter, so its lit extent is 312 columns.
Its runs wait on the guest's frames, not on seconds: a machine too slow to
bring the three pictures within the run's time ends the run skipped (code
77) with the frames it reached.

The scene fills the 320 x 240 display with its backdrop (never black) and
draws a one-pixel shaded border at columns 2 and 317 and lines 2 and 237.
Every picture must be 1280 x 960, centred in the window (a 4:3 window leaves
no bars), put the border at the same pixels of the picture, and show the
display at exactly 4x: the 315 columns and lines between the border's edges
span 1260 pixels, one display pixel 4 window pixels wide.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from e2e_helpers import (DEMO_SCENE_BY_VBLANKS, TooSlow, end_program, free_port, png_column, png_lines,  # noqa: E402
                         png_row, resize_window)

# The demo's status block: phase at +8, frames drawn and shown at +0xC,
# vblanks at +0x10, movie frames shown at +0x60.
STATUS = 0x801F0000
STATUS_WORDS = 0x19  # its words up to the movie frames
PHASE_TITLE, PHASE_SCENE, PHASE_MOVIE = 1, 2, 3  # the demo's phases
PAD_START_DOWN = 0xFFF7  # pad 1's active-low word with Start held
SCENE_FRAMES = 10  # the scene's frames drawn and shown before its picture is taken
RESIZE_VBLANKS = 60  # guest frames between a resize and the picture taken
WINDOW = (1280, 960)
BORDER = (2, 317, 2, 237)  # the border's columns and lines in the display
LIT_COLUMNS = 320  # the display's columns that are not black
SCALE = 4
RGB24_BORDER = (2, 309, 2, 237)  # guest/tests/rgb24/picture.h
RGB24_LIT_COLUMNS = 312  # a 24-bit display's last 8 columns are left black
# Guest frames by which a guest test program has shown its picture (it does
# after about 80), and frames a presented frame's screenshot may take.
PROGRAM_DONE_FRAMES = 1800
SHOT_FRAMES = 30
SKIPPED = 77  # the run could not judge (CTest's SKIP_RETURN_CODE)
# The time the three runs (of the demo or a guest test program) wait for in
# all (within CTest's TIMEOUT of 400 s, which also takes the programs' ends
# and the comparison).
RUN_SECONDS = 300


class Program:
    """The program in a folder of its own, stdout and stderr merged."""

    def __init__(self, build, kestrovan, renderer, supersampling, extra_env, program=None):
        """program: a guest test program of build/guest/tests shown instead of
        the demo (its disc booted, no game configuration)."""
        self.work = tempfile.mkdtemp(prefix="kv_geometry_e2e_")
        os.makedirs(os.path.join(self.work, "bios"))
        for src, rel in ((kestrovan, "kestrovan"), (os.path.join(build, "bios/openbios.bin"), "bios/openbios.bin")):
            try:
                os.link(src, os.path.join(self.work, rel))
            except OSError:
                shutil.copy2(src, os.path.join(self.work, rel))
        # Nearest sampling: each display pixel's edges land on exact window
        # pixels, so the two pictures can be compared pixel for pixel.
        with open(os.path.join(self.work, "settings.toml"), "w") as f:
            f.write("[video]\nwindow_width = %d\nsupersampling = %d\nantialiasing = false\nscanlines = false\n"
                    % (WINDOW[0], supersampling))
        self.port = free_port()
        demo = os.path.join(build, "guest/demo")
        if program:
            game = ["--window-title", "Kestrovan"]  # the title the resize looks for
            disc = os.path.join(build, "guest/tests/%s_disc.cue" % program)
        else:
            game = ["--game", os.path.join(demo, "game.toml")]
            disc = os.path.join(demo, "demo_disc.cue")
        # No picture ring in the debug server: its per-frame readback of the
        # OpenGL image is not what is measured, and only slows the run.
        env = dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1", PSX_SCANLINES="0",
                   PSX_DISPLAY_RING="0", **extra_env)
        self.proc = subprocess.Popen(
            [os.path.join(self.work, "kestrovan"), "--renderer", renderer, "--debug-port", str(self.port),
             "--memcard-dir", os.path.join(self.work, "cards")] + game + ["--disc", disc],
            cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.log = b""
        self.started = time.time()

    def pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, min(0.2, end - time.time())))
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return
                self.log += chunk

    def command(self, obj):
        t0 = time.time()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        t1 = time.time()
        s.sendall((json.dumps(obj) + "\n").encode())
        t2 = time.time()
        out = b""
        while not out.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        s.close()
        if not out:
            # The server closed the connection without a reply: when.
            raise ValueError("no reply to %r: connected in %.3f s, the request sent in %.3f s, closed %.3f s later"
                             % (obj, t1 - t0, t2 - t1, time.time() - t2))
        return json.loads(out.decode())

    def status(self):
        """The demo's phase, frames and vblanks counted and movie frames shown,
        read at once."""
        reply = self.command({"cmd": "mem_words", "id": 1, "addr": "0x%08X" % STATUS, "count": STATUS_WORDS})
        words = [int(w, 16) for w in reply["words"]]
        return words[2], words[3], words[4], words[0x18]

    def wait_scene(self, seconds, window):
        """Waits until the demo has drawn and shown SCENE_FRAMES of its scene.
        Start is pressed once in the title and once in the movie (once its
        first frame shows: a press while the clip still loads goes unseen),
        as a player skips them: only the scene's picture is measured. A
        window size other than the starting one is set once the title shows,
        and the picture is taken RESIZE_VBLANKS frames or more after it.
        The disc's loads before the scene run accelerated (the debug
        server's turbo_loads): what is checked comes after them. False when
        the program ends first or has run DEMO_SCENE_BY_VBLANKS guest vblanks
        without it; raises TooSlow when `seconds` pass first."""
        end = time.time() + seconds
        pressed = set()
        accelerated = False
        scene_at = resized_at = None
        phase = vblanks = 0
        while self.proc.poll() is None:
            if time.time() > end:
                raise TooSlow("%d guest vblanks in the %.0f s it ran, the demo in phase %d" % (
                    vblanks, time.time() - self.started, phase))
            self.pump(0.05)
            try:
                if not accelerated:
                    self.command({"cmd": "turbo_loads", "id": 6, "n": 1})
                    accelerated = True
                phase, frames, vblanks, movie_frames = self.status()
                if scene_at is not None:
                    if frames - scene_at >= SCENE_FRAMES and (resized_at is None or
                                                               vblanks - resized_at >= RESIZE_VBLANKS):
                        return True
                    continue
                if phase == PHASE_SCENE:
                    scene_at = frames
                    continue
                if vblanks >= DEMO_SCENE_BY_VBLANKS:
                    return False
                if phase in (PHASE_TITLE, PHASE_MOVIE) and window != WINDOW and resized_at is None:
                    if not resize_window(b"Kestrovan", window[0], window[1]):
                        raise AssertionError("the program's window was not found")
                    resized_at = self.status()[2]
                if (phase == PHASE_TITLE or (phase == PHASE_MOVIE and movie_frames)) and phase not in pressed:
                    self.command({"cmd": "press", "id": 5, "buttons": PAD_START_DOWN, "frames": 4})
                    pressed.add(phase)
            except (OSError, ValueError, KeyError):
                pass
        return False

    def frame(self):
        return self.command({"cmd": "frame", "id": 7})["frame"]

    def wait_program(self, until, window):
        """Waits until the guest test program has shown its picture (its
        result block done) and RESIZE_VBLANKS frames more, the window resized
        to its size first when that differs from the starting one. False when
        the program ends first or has run PROGRAM_DONE_FRAMES guest frames
        without showing it; raises TooSlow when the time `until` comes first."""
        done_at = None
        frame = 0
        while self.proc.poll() is None:
            if time.time() > until:
                raise TooSlow("%d guest frames in the %.0f s it ran, %s" % (
                    frame, time.time() - self.started, "the picture not shown yet" if done_at is None else
                    "the picture shown at frame %d, %d frames after it needed" % (done_at, RESIZE_VBLANKS)))
            self.pump(0.05)
            try:
                frame = self.frame()
                if done_at is not None:
                    if frame - done_at >= RESIZE_VBLANKS:
                        return True
                    continue
                reply = self.command({"cmd": "mem_words", "id": 8, "addr": "0x80100000", "count": 3})
                if int(reply["words"][2], 16) != 2:
                    if frame >= PROGRAM_DONE_FRAMES:
                        return False
                    continue
                if window != WINDOW and not resize_window(b"Kestrovan", window[0], window[1]):
                    raise AssertionError("the program's window was not found")
                done_at = frame
            except (OSError, ValueError, KeyError):
                pass
        return False

    def shot(self, name, until=None):
        """Takes the presented frame; returns the PNG's path (read once the
        program has stopped, so that it does not run on meanwhile). Fails
        when SHOT_FRAMES frames pass without it; raises TooSlow when the time
        `until` (by default 60 s on) comes first."""
        before = self.command({"cmd": "present_shot_seq", "id": 2})["seq"]
        asked_at = self.frame()
        reply = self.command({"cmd": "present_shot", "id": 3, "path": name})
        if not reply.get("ok"):
            raise AssertionError("present_shot refused: %r" % reply)
        start = time.time()
        until = start + 60 if until is None else until
        while True:
            self.pump(0.05)
            seq = self.command({"cmd": "present_shot_seq", "id": 4})
            if seq["seq"] != before:
                if not seq["wrote"]:
                    raise AssertionError("present_shot not written")
                return os.path.join(self.work, "debug_out", name)
            frames = self.frame() - asked_at
            if frames >= SHOT_FRAMES:
                raise AssertionError("present_shot never taken in %d frames" % frames)
            if time.time() > until:
                raise TooSlow("%d guest frames in the %.0f s since the screenshot was asked for, not taken yet" % (
                    frames, time.time() - start))

    def stop(self, keep=False):
        self.log += end_program(self.proc)
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)


def bright(p):
    """The border's shaded colours (blue to red over a green of 0x40); the
    backdrop stays at or below 0x60 in every channel."""
    return max(p[0], p[2]) >= 0x90 and p[1] <= 0x60


def runs(pixels):
    """(first, last) index of each run of border pixels along a line."""
    out, start = [], None
    for i, p in enumerate(pixels + [(0, 0, 0)]):
        if bright(p) and start is None:
            start = i
        elif not bright(p) and start is not None:
            out.append((start, i - 1))
            start = None
    return out


class Geometry:
    """Where the picture and its border lie in a presented frame: the lit
    extent along the middle line and column, and the border's first and
    last run along each (searched in the outer tenth, away from the scene),
    those given relative to the picture's top-left corner."""

    def __init__(self, shot, border=BORDER):
        self.border = border
        self.w, self.h = shot[0], shot[1]
        mid_row = png_row(shot, self.h // 2)
        mid_col = png_column(shot, self.w // 2)
        lit_x = [x for x, p in enumerate(mid_row) if p != (0, 0, 0)]
        lit_y = [y for y, p in enumerate(mid_col) if p != (0, 0, 0)]
        if not lit_x or not lit_y:
            raise AssertionError("the presented frame is black")
        self.origin = (lit_x[0], lit_y[0])
        self.size = (lit_x[-1] - lit_x[0] + 1, lit_y[-1] - lit_y[0] + 1)
        edge_x, edge_y = self.w // 10, self.h // 10
        rx = [r for r in runs(mid_row) if r[1] < edge_x or r[0] >= self.w - edge_x]
        ry = [r for r in runs(mid_col) if r[1] < edge_y or r[0] >= self.h - edge_y]
        if len(rx) < 2 or len(ry) < 2:
            raise AssertionError("no border found (columns %r, lines %r)" % (rx, ry))
        ox, oy = self.origin
        self.left, self.right = [(a - ox, b - ox) for a, b in (rx[0], rx[-1])]
        self.top, self.bottom = [(a - oy, b - oy) for a, b in (ry[0], ry[-1])]

    def picture(self):
        return {"size": self.size, "left": self.left, "right": self.right, "top": self.top, "bottom": self.bottom}

    def scale(self):
        across = (self.right[0] - self.left[0]) / float(self.border[1] - self.border[0])
        down = (self.bottom[0] - self.top[0]) / float(self.border[3] - self.border[2])
        return across, down

    def __str__(self):
        return ("%dx%d frame, picture %dx%d at (%d,%d), border columns %r %r lines %r %r, scale %.4f x %.4f" %
                ((self.w, self.h) + self.size + self.origin + (self.left, self.right, self.top, self.bottom) +
                 self.scale()))


# The presenters compared: name, renderer, environment.
PRESENTERS = (
    ("opengl", "opengl", {}),
    ("opengl CPU frame", "opengl", {"PSX_GL_FORCE_CPU_PRESENT": "1"}),
    ("software", "software", {}),
)


def capture(kestrovan, build, name, renderer, env, supersampling, window, rgb24, until):
    p = Program(build, kestrovan, renderer, supersampling, env, "test_rgb24" if rgb24 else None)
    try:
        if rgb24:
            if not p.wait_program(until, window):
                raise AssertionError("test_rgb24 never showed its picture")
            path = p.shot("geometry_%s.png" % renderer, until)
        else:
            if not p.wait_scene(until - time.time(), window):
                raise AssertionError("the demo never reached its scene")
            path = p.shot("geometry_%s.png" % renderer, until)
        p.stop(keep=True)
        return Geometry(png_lines(path), RGB24_BORDER if rgb24 else BORDER)
    except (AssertionError, OSError, ValueError) as e:
        # A reply that is not one (the connection closed without it) as well.
        p.pump(0.5)
        print("FAIL (%s): %r; the program (%s) output:\n%s" % (
            name, e, "running" if p.proc.poll() is None else "ended with %r" % p.proc.returncode,
            p.log.decode(errors="replace")[-8000:]))
        raise
    finally:
        p.stop()


def main():
    kestrovan, build, supersampling = sys.argv[1], sys.argv[2], int(sys.argv[3])
    window = tuple(int(v) for v in sys.argv[4].split("x")) if len(sys.argv) > 4 else WINDOW
    rgb24 = len(sys.argv) > 5 and sys.argv[5] == "rgb24"
    border, lit = (RGB24_BORDER, RGB24_LIT_COLUMNS) if rgb24 else (BORDER, LIT_COLUMNS)
    until = time.time() + RUN_SECONDS
    try:
        got = {n: capture(kestrovan, build, n, r, env, supersampling, window, rgb24, until) for n, r, env in PRESENTERS}
    except TooSlow as e:
        print("SKIP: the machine ran %s too slowly to judge it: %s" % ("test_rgb24" if rgb24 else "the demo", e))
        return SKIPPED
    for r, g in got.items():
        print("%s: %s" % (r, g))
    failures = []
    # The whole display at exactly 4x: a 1280 x 960 picture, centred in the
    # window (the software screenshot holds the picture's area only).
    want = {
        "size": (lit * SCALE, 240 * SCALE),
        "left": (border[0] * SCALE, border[0] * SCALE + SCALE - 1),
        "right": (border[1] * SCALE, border[1] * SCALE + SCALE - 1),
        "top": (border[2] * SCALE, border[2] * SCALE + SCALE - 1),
        "bottom": (border[3] * SCALE, border[3] * SCALE + SCALE - 1),
    }
    bars = ((window[0] - 320 * SCALE) // 2, (window[1] - 240 * SCALE) // 2)
    for name, g in got.items():
        for key, value in want.items():
            if g.picture()[key] != value:
                failures.append("%s: %s is %r, expected %r" % (name, key, g.picture()[key], value))
        origin = (0, 0) if name == "software" else bars
        if g.origin != origin:
            failures.append("%s: the picture is at %r, expected %r" % (name, g.origin, origin))
    sw = got["software"].picture()
    for name, g in got.items():
        for key, value in g.picture().items():
            if value != sw[key]:
                failures.append("%s differs: %s %r, software %r" % (key, name, value, sw[key]))
    if failures:
        print("FAIL:\n  " + "\n  ".join(failures))
        return 1
    print("ok: every presenter shows the whole display at %dx" % SCALE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
