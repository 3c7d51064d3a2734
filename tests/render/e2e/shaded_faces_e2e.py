#!/usr/bin/env python3
"""Lit textured faces through the program: the guest test program
test_shade draws shaded textured quads as a lit model does (top corners in
a colour c, the lower two in 0.75 c: a lit, a dark and a bright face) and a
shaded textured triangle over the colour range, and leaves them on screen.
The OpenGL and the software renderer each show it in a 1280 x 960 window
at the given internal scale; the screenshots of the presented frames must
agree within one step of 5-bit colour in every channel of every pixel, and
the faces must be there (each face's mean colour is printed). The bottom
line, which the program keeps changing so that every frame is presented,
is left out. What is judged waits on the guest's frames, not on seconds: a
machine too slow to bring both pictures within the run's time ends the run
skipped (code 77) with the frames it reached.

  shaded_faces_e2e.py <kestrovan> <build> <supersampling>
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_helpers import png_lines, png_row  # noqa: E402
from present_geometry_e2e import RUN_SECONDS, SKIPPED, WINDOW, Program, TooSlow  # noqa: E402

SCALE = 4  # window pixels per display pixel
BOTTOM_LINE = 239  # the display line test_shade keeps changing
# A point inside each face (display pixels) and its name.
FACES = (("lit face", (95, 60)), ("dark face", (240, 90)), ("bright face", (95, 180)), ("triangle", (245, 195)))


def capture(kestrovan, build, renderer, supersampling, until):
    p = Program(build, kestrovan, renderer, supersampling, {}, "test_shade")
    try:
        if not p.wait_program(until, WINDOW):
            raise AssertionError("test_shade never showed its picture")
        path = p.shot("shade_%s.png" % renderer, until)
        p.stop(keep=True)
        shot = png_lines(path)
        return [png_row(shot, y) for y in range(shot[1])]
    except AssertionError as e:
        print("FAIL (%s): %s; the program's output:\n%s" % (renderer, e, p.log.decode(errors="replace")[-8000:]))
        raise
    finally:
        p.stop()


def mean(rows, x, y):
    """The mean colour of a 5 x 5 display-pixel patch around (x, y)."""
    px = [rows[(y + dy) * SCALE + SCALE // 2][(x + dx) * SCALE + SCALE // 2] for dy in range(-2, 3)
          for dx in range(-2, 3)]
    return tuple(sum(p[c] for p in px) // len(px) for c in range(3))


def main():
    kestrovan, build, supersampling = sys.argv[1], sys.argv[2], int(sys.argv[3])
    until = time.time() + RUN_SECONDS
    try:
        gl = capture(kestrovan, build, "opengl", supersampling, until)
        sw = capture(kestrovan, build, "software", supersampling, until)
    except TooSlow as e:
        print("SKIP: the machine ran test_shade too slowly to judge it: %s" % e)
        return SKIPPED
    failures = []
    if len(gl) != len(sw) or len(gl[0]) != len(sw[0]):
        failures.append("pictures of %dx%d (opengl) and %dx%d (software)" % (len(gl[0]), len(gl), len(sw[0]), len(sw)))
    else:
        worst, at, differ = 0, None, 0
        for y, (a_row, b_row) in enumerate(zip(gl, sw)):
            if y >= BOTTOM_LINE * SCALE:
                break  # the line the program keeps changing
            for x, (a, b) in enumerate(zip(a_row, b_row)):
                d = max(abs((a[c] >> 3) - (b[c] >> 3)) for c in range(3))
                if d:
                    differ += 1
                if d > worst:
                    worst, at = d, (x, y, a, b)
        print("%d window pixels differ; worst %d 5-bit steps%s" % (differ, worst,
              " at %r (opengl %r, software %r)" % ((at[0], at[1]), at[2], at[3]) if at else ""))
        if worst > 1:
            failures.append("the renderers differ by %d steps of 5-bit colour at %r" % (worst, (at[0], at[1])))
    for name, (x, y) in FACES:
        g, s = mean(gl, x, y), mean(sw, x, y)
        print("%s: opengl %r, software %r" % (name, g, s))
        if max(s) < 0x30:
            failures.append("%s: no face drawn (software %r)" % (name, s))
    if failures:
        print("FAIL:\n  " + "\n  ".join(failures))
        return 1
    print("ok: both renderers colour the lit faces alike")
    return 0


if __name__ == "__main__":
    sys.exit(main())
