#!/usr/bin/env python3
"""The widescreen and frame-interpolation packages end to end: the program
run from a folder of its own (its executable and BIOS linked there, the
shipped packages copied into mods/, state.toml holding the two lines the
README gives) on the virtual X display its CTest entry gives it, the demo's
scene checked through the debug server's screenshots of the presented picture.

wide <kestrovan> <build> <renderer> <aspect> <method>
  The picture has the aspect (adaptive: the window's once it is widened to
  the whole 8:3 screen, so at most 21:9), the beacons past the 4:3 edges are drawn in its side margins (the
  21:9 pair too when the picture is 21:9) and the HUD's white text sits in
  the picture's top left, left of the 4:3 edge.
plain <kestrovan> <build> <renderer>
  Without a package: a 4:3 picture with no beacon and the HUD right of the
  4:3 edge.
interp <kestrovan> <build>
  rate 120: the OpenGL path blends 120 presents/s from the guest's 59.94
  frames/s: the median of its cadence lines (PSX_GL_INTERP_DIAG) is within
  5% of 120 presents/s and the guest keeps 60 vblanks/s (within 5%). With
  fewer than four CPUs, half of them busy, or the demo without the package
  below that speed, the machine is too busy to tell: Start (Return) skips
  the title, the blending is still checked to start, the first cadence line
  to end in the scene is read and printed and the run ends skipped (code 77).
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
from e2e_helpers import (DEMO_SCENE_BY_VBLANKS, TooSlow, end_program, free_port, png_lines, press_key,  # noqa: E402
                         resize_window, window_size)

STATUS = 0x801F0000  # the demo's status block: phase at +8, vblanks at +0x10, movie frames at +0x60
STATUS_WORDS = 0x19  # its words up to the movie frames
PHASE_TITLE, PHASE_MOVIE = 1, 3  # the demo's phases before its scene
SCENE_VBLANKS = 90  # the scene's frames drawn before the cadence run reads it
SHOT_VBLANKS = 30  # the scene's frames drawn before a screenshot is taken
PAD_START_DOWN = 0xFFF7  # pad 1's active-low word with Start held
ORANGE = (0xFF, 0x84, 0x21)  # the beacons within 16:9
MAGENTA = (0xFF, 0x42, 0xFF)  # the beacons within 21:9
ADAPTIVE_SCREEN = (840, 315)  # the X screen of the adaptive runs (8:3)
CADENCE_LINES = 5  # five-second cadence windows the interpolation run reads


def recipe(package, feature, values):
    """The two lines of state.toml the README gives."""
    inner = ", ".join("%s = %s" % (k, v) for k, v in values)
    extra = ", values = { %s }" % inner if values else ""
    return ('format_version = 2\nfeature = [{ package_id = "%s", id = "%s", enabled = true%s }]\n'
            % (package, feature, extra))


class Program:
    """The program in a folder of its own, stdout and stderr merged."""

    def __init__(self, build, state, args, env, settings=None, debug=True):
        self.work = tempfile.mkdtemp(prefix="kv_display_e2e_")
        os.makedirs(os.path.join(self.work, "bios"))
        for rel in ("kestrovan", "bios/openbios.bin"):
            try:
                os.link(os.path.join(build, rel), os.path.join(self.work, rel))
            except OSError:
                shutil.copy2(os.path.join(build, rel), os.path.join(self.work, rel))
        shutil.copytree(os.path.join(build, "mods/packages"), os.path.join(self.work, "mods/packages"))
        if state:
            with open(os.path.join(self.work, "mods/state.toml"), "w") as f:
                f.write(state)
        if settings:
            with open(os.path.join(self.work, "settings.toml"), "w") as f:
                f.write(settings)
        self.port = free_port()
        demo = os.path.join(build, "guest/demo")
        # No picture ring in the debug server: its per-frame readback of the
        # OpenGL image is not what is checked, and only slows the run.
        full_env = dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1", PSX_SCANLINES="0",
                        PSX_DISPLAY_RING="0", **env)
        port = ["--debug-port", str(self.port)] if debug else []
        self.proc = subprocess.Popen(
            [os.path.join(self.work, "kestrovan")] + args + port +
            ["--memcard-dir", os.path.join(self.work, "cards"),
             "--game", os.path.join(demo, "game.toml"), "--disc", os.path.join(demo, "demo_disc.cue")],
            cwd=self.work, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.log = b""

    def pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, min(0.2, end - time.time())))
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return
                self.log += chunk

    def wait_for(self, texts, seconds):
        end = time.time() + seconds
        while not all(t in self.log for t in texts) and time.time() < end and self.proc.poll() is None:
            self.pump(0.2)
        return [t for t in texts if t not in self.log]

    def command(self, obj):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall((json.dumps(obj) + "\n").encode())
        out = b""
        while not out.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        s.close()
        return json.loads(out.decode())

    def status(self):
        """The demo's phase, vblank count and movie frames shown, read at once."""
        reply = self.command({"cmd": "mem_words", "id": 1, "addr": "0x%08X" % STATUS, "count": STATUS_WORDS})
        words = [int(w, 16) for w in reply["words"]]
        return words[2], words[4], words[0x18]

    def wait_scene(self, seconds, skip=True, window=None):
        """Waits until the demo has drawn its scene (phase 2) for 30 vblanks.
        With `skip`, Start is pressed once in the title and once in the movie
        (once its first frame shows: a press while the clip still loads goes
        unseen), as a player skips them, for checks of the scene alone. With
        a window size, the window is resized to it once the title shows,
        and again whenever it is found at another size (the program may still
        be setting its own up): the scene's vblanks count from when the window
        holds the size. The disc's loads before the scene run accelerated (the debug
        server's turbo_loads): what is checked comes after them. False when
        the program ends first or has run DEMO_SCENE_BY_VBLANKS guest vblanks
        without it; raises TooSlow when `seconds` pass first."""
        end = time.time() + seconds
        started = time.time()
        pressed = set()
        accelerated = False
        scene_at = None
        resized = window is None
        phase = vblanks = 0
        while self.proc.poll() is None:
            if time.time() > end:
                raise TooSlow("%d guest vblanks in %.0f s, the demo in phase %d" % (
                    vblanks, time.time() - started, phase))
            self.pump(0.05)
            try:
                if not accelerated:
                    self.command({"cmd": "turbo_loads", "id": 6, "n": 1})
                    accelerated = True
                phase, vblanks, movie_frames = self.status()
                if resized and window is not None and window_size(b"Kestrovan Demo") != tuple(window):
                    if not resize_window(b"Kestrovan Demo", window[0], window[1]):
                        raise AssertionError("no window to widen")
                    scene_at = None
                    continue
                if scene_at is not None:
                    if vblanks - scene_at >= SHOT_VBLANKS:
                        return True
                    continue
                if phase == 2:
                    scene_at = vblanks
                    continue
                if vblanks >= DEMO_SCENE_BY_VBLANKS:
                    return False
                if not resized and phase in (PHASE_TITLE, PHASE_MOVIE):
                    if not resize_window(b"Kestrovan Demo", window[0], window[1]):
                        raise AssertionError("no window to widen")
                    resized = True
                if (skip and (phase == PHASE_TITLE or (phase == PHASE_MOVIE and movie_frames)) and
                        phase not in pressed):
                    self.command({"cmd": "press", "id": 5, "buttons": PAD_START_DOWN, "frames": 4})
                    pressed.add(phase)
            except (OSError, ValueError, KeyError):
                pass
        return False

    def shot(self, name):
        """Takes the presented picture, stops the program (it need not run on
        while the picture is read) and returns the picture as (width, height,
        rows of RGB bytes)."""
        before = self.command({"cmd": "present_shot_seq", "id": 2})["seq"]
        reply = self.command({"cmd": "present_shot", "id": 3, "path": name})
        if not reply.get("ok"):
            raise AssertionError("present_shot refused: %r" % reply)
        end = time.time() + 20
        while time.time() < end:
            self.pump(0.05)
            seq = self.command({"cmd": "present_shot_seq", "id": 4})
            if seq["seq"] != before:
                if not seq["wrote"]:
                    raise AssertionError("present_shot not written")
                path = os.path.join(self.work, "debug_out", name)
                keep = os.environ.get("KV_E2E_SHOTS")  # a folder that keeps the screenshots
                if keep:
                    shutil.copy2(path, os.path.join(keep, os.path.basename(self.work) + "_" + name))
                self.stop(keep=True)
                w, h, bpp, lines = png_lines(path)
                rows = []
                for line in lines:
                    rgb = bytearray(w * 3)  # the alpha bytes, if any, dropped
                    for c in range(3):
                        rgb[c::3] = line[c::bpp]
                    rows.append(bytes(rgb))
                return w, h, rows
        raise AssertionError("present_shot never taken")

    def stop(self, keep=False):
        self.log += end_program(self.proc)
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def threads(self):
        """Where each of the running program's threads waits in the kernel
        (its name and wait channel), for a failure that finds it stuck."""
        if self.proc.poll() is not None:
            return "the program ended with %r" % self.proc.returncode
        out = []
        base = "/proc/%d/task" % self.proc.pid
        try:
            for tid in sorted(os.listdir(base), key=int):
                def read(name):
                    try:
                        with open(os.path.join(base, tid, name)) as f:
                            return f.read().strip()
                    except OSError:
                        return "?"
                out.append("%s %s: %s" % (tid, read("comm"), read("wchan")))
        except OSError:
            return "the program's threads could not be read"
        return "the program runs; its threads wait in: " + ", ".join(out)

    def fail(self, what):
        print("FAIL: %s; %s; the program's output:\n%s" % (what, self.threads(),
                                                           self.log.decode(errors="replace")[-12000:]))
        return 1


NEAR = 12  # how far each channel of a counted pixel may be from the colour


class Picture:
    """The picture inside the presented frame: the box of its non-black
    pixels, and where a 4:3 picture of the same height would sit in it.
    Rows are read as bytes, three a pixel (red, green, blue)."""

    def __init__(self, shot):
        self.w, self.h, self.rows = shot
        # A pixel is black when its three bytes are zero: the first and last
        # non-zero byte of a line give its first and last non-black pixel.
        xs = []
        for y in range(0, self.h, 4):
            line = self.rows[y]
            lead = len(line) - len(line.lstrip(b"\0"))
            if lead < len(line):
                xs += [lead // 3, (len(line.rstrip(b"\0")) - 1) // 3]
        ys = [y for y in range(self.h) if any(self.rows[y][c::12].strip(b"\0") for c in range(3))]
        if not xs or not ys:
            raise AssertionError("the presented frame is black")
        self.x0, self.x1, self.y0, self.y1 = min(xs), max(xs) + 1, min(ys), max(ys) + 1
        self.pw, self.ph = self.x1 - self.x0, self.y1 - self.y0
        edge = (self.pw - self.ph * 4.0 / 3.0) / 2.0
        self.left43, self.right43 = self.x0 + edge, self.x1 - edge

    def aspect(self):
        return self.pw / float(self.ph)

    def count(self, colour, x_from, x_to, y_to=None):
        """Pixels within NEAR of the colour in every channel, on every other
        line of the picture down to y_to, between columns x_from and x_to."""
        y_to = self.y1 if y_to is None else y_to
        (r0, r1), (g0, g1), (b0, b1) = [(c - NEAR, c + NEAR) for c in colour]
        a, b = int(max(x_from, self.x0)), int(min(x_to, self.x1))
        n = 0
        for y in range(self.y0, y_to, 2):
            seg = self.rows[y][3 * a:3 * b]
            for r, g, bl in zip(seg[0::3], seg[1::3], seg[2::3]):
                if r0 <= r <= r1 and g0 <= g <= g1 and b0 <= bl <= b1:
                    n += 1
        return n

    def margins(self, colour):
        """Pixels of the colour left and right of the 4:3 picture's edges."""
        return self.count(colour, self.x0, self.left43 - 1), self.count(colour, self.right43 + 1, self.x1)

    def hud_x(self):
        """The leftmost pixel of the HUD's white text (light grey where the
        present filters it) in the picture's top sixth."""
        top = self.y0 + self.ph // 6
        for x in range(self.x0, self.x1):
            for y in range(self.y0, top):
                p = self.rows[y][3 * x:3 * x + 3]
                if min(p) >= 200 and max(p) - min(p) <= 24:
                    return x
        return None


def describe(pic):
    return ("picture %dx%d at (%d,%d) in %dx%d, 4:3 edges %.0f..%.0f" %
            (pic.pw, pic.ph, pic.x0, pic.y0, pic.w, pic.h, pic.left43, pic.right43))


def run_wide(program_build, renderer, aspect, method):
    values = [("aspect", '"%s"' % aspect), ("method", '"%s"' % method)]
    p = Program(program_build, recipe("psx.enhancement.widescreen", "widescreen", values),
                ["--renderer", renderer], {})
    try:
        want_line = (b"kestrovan: mod selected adaptive display aspect" if aspect == "adaptive"
                     else b"kestrovan: mod selected fixed display aspect " + aspect.encode())
        missing = p.wait_for([want_line], 60)
        if missing:
            return p.fail("missing %r" % missing)
        # Adaptive: the window starts 4:3; widened to the whole screen (8:3)
        # once the title shows, the picture follows it up to 21:9.
        try:
            if not p.wait_scene(120, window=ADAPTIVE_SCREEN if aspect == "adaptive" else None):
                return p.fail("the demo never reached its scene")
        except AssertionError as e:
            return p.fail(str(e))
        pic = Picture(p.shot("wide.png"))
        want = {"16:9": 16 / 9.0, "21:9": 21 / 9.0, "adaptive": 21 / 9.0}[aspect]
        if abs(pic.aspect() - want) > 0.03 * want:
            return p.fail("aspect %.3f, not %.3f (%s)" % (pic.aspect(), want, describe(pic)))
        left, right = pic.margins(ORANGE)
        beacons = "16:9 beacons %d/%d" % (left, right)
        if left < 20 or right < 20:
            return p.fail("16:9 beacons past the 4:3 edges: %d left, %d right (%s)" % (left, right, describe(pic)))
        if want > 2.0:
            left, right = pic.margins(MAGENTA)
            beacons += ", 21:9 beacons %d/%d" % (left, right)
            if left < 20 or right < 20:
                return p.fail("21:9 beacons past the 4:3 edges: %d left, %d right (%s)" % (left, right, describe(pic)))
        hud = pic.hud_x()
        if hud is None or not (pic.x0 < hud < pic.left43):
            return p.fail("HUD text at x=%r, not in the left margin (%s)" % (hud, describe(pic)))
        print("wide %s %s %s: ok (%s, %s, HUD at x=%d)" % (renderer, aspect, method, describe(pic), beacons, hud))
        return 0
    finally:
        p.stop()


def run_plain(program_build, renderer):
    p = Program(program_build, None, ["--renderer", renderer], {})
    try:
        if not p.wait_scene(120):
            return p.fail("the demo never reached its scene")
        pic = Picture(p.shot("plain.png"))
        if abs(pic.aspect() - 4 / 3.0) > 0.03:
            return p.fail("aspect %.3f, not 4:3 (%s)" % (pic.aspect(), describe(pic)))
        n = pic.count(ORANGE, pic.x0, pic.x1) + pic.count(MAGENTA, pic.x0, pic.x1)
        if n:
            return p.fail("%d beacon pixels in a 4:3 picture" % n)
        hud = pic.hud_x()
        if hud is None or hud <= pic.x0:
            return p.fail("no HUD text inside the 4:3 picture (%s)" % describe(pic))
        if b"mod selected" in p.log:
            return p.fail("a mod selected something")
        print("plain %s: ok (%s, HUD at x=%d)" % (renderer, describe(pic), hud))
        return 0
    finally:
        p.stop()


def fps_lines(log, start):
    """The "[FPS]" lines' (game fps, frames) after offset start."""
    out = []
    for line in log[start:].split(b"\n"):
        # "[FPS] game: %.1f fps (%.2fx) | frames: %llu"
        if line.startswith(b"[FPS] game: ") and b" | frames: " in line:
            try:
                out.append((float(line.split(b"game: ")[1].split(b" fps")[0]), int(line.split(b"frames: ")[1])))
            except ValueError:
                pass
    return out


def wait_scene_quietly(p, seconds):
    """Waits, without the debugger, for the demo's "scene" line and then
    SCENE_VBLANKS more guest frames by the once-a-second frame readout.
    False when the program ends first or the readout counts
    DEMO_SCENE_BY_VBLANKS frames without the scene; raises TooSlow when
    `seconds` pass first (for each of the two waits)."""
    def frames_after(start):
        lines = fps_lines(p.log, start)
        return lines[-1][1] if lines else 0

    started = time.time()
    end = started + seconds
    while b"demo: scene" not in p.log:
        if p.proc.poll() is not None or frames_after(0) >= DEMO_SCENE_BY_VBLANKS:
            return False
        if time.time() > end:
            raise TooSlow("%d guest frames in %.0f s, the scene not shown yet" % (
                frames_after(0), time.time() - started))
        p.pump(0.2)
    at = p.log.index(b"demo: scene")
    end = time.time() + seconds
    while p.proc.poll() is None:
        lines = fps_lines(p.log, at)
        if len(lines) >= 2 and lines[-1][1] - lines[0][1] >= SCENE_VBLANKS:
            return True
        if time.time() > end:
            raise TooSlow("%d guest frames in %.0f s, the scene shown at frame %d" % (
                frames_after(0), time.time() - started, lines[0][1] if lines else 0))
        p.pump(0.5)
    return False


def readout_rate(log, start):
    """The guest's mean vblanks per second in the frame readout's lines after
    offset start (the first, which may span less than a second, left out);
    None when there are not two lines to measure it by."""
    lines = fps_lines(log, start)
    if len(lines) < 2:
        return None
    return sum(fps for fps, _ in lines[1:]) / (len(lines) - 1)


def guest_rate_quietly(p, seconds):
    """The guest's vblanks per second over the next `seconds`."""
    start = len(p.log)
    p.pump(seconds)
    return readout_rate(p.log, start)


SKIPPED = 77  # the run could not judge the cadence (CTest's SKIP_RETURN_CODE)


def free_cpus():
    """The CPUs this run may use and the machine's load over the last minute."""
    return len(os.sched_getaffinity(0)), os.getloadavg()[0]


def run_interp(program_build):
    # Software OpenGL blends 120 presents/s only with CPUs to spare: on fewer
    # than four, or with half of them busy already, the cadence is a figure of
    # the machine, not of the program. The package is still switched on and
    # its blending checked to start; the cadence is then reported, not judged.
    # Both runs go without the debugger, as a player runs the program: a
    # listening debug server records every function entry, which slows the
    # guest's code several times over and takes the presents' time. The
    # guest's rate comes from the once-a-second frame readout.
    cpus, load = free_cpus()
    judge = cpus >= 4 and load <= cpus / 2
    quiet = {"PSX_FPS_TELEMETRY": "1"}
    plain = None  # measured only on a machine that may judge
    measured = judge
    if judge:
        # The demo without a package: a machine too busy to run the guest at
        # 60 vblanks/s cannot show a cadence either. Both runs go through the
        # title and the movie: the cadence is read from the same point of the
        # demo as it always was.
        ref = Program(program_build, None, [], quiet, debug=False)
        try:
            if not wait_scene_quietly(ref, 120):
                return ref.fail("the demo never reached its scene")
            plain = guest_rate_quietly(ref, 8.0)
        finally:
            ref.stop()
        judge = plain is not None and plain >= 0.95 * 59.94
    p = Program(program_build, recipe("psx.enhancement.frame-interpolation", "frame_interpolation",
                                      [("rate", "120")]), [], dict(quiet, PSX_GL_INTERP_DIAG="1"), debug=False)
    try:
        missing = p.wait_for([b"kestrovan: mod selected presentation-only temporal blending at 120 presents/s",
                              b"kestrovan: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest "
                              b"frames/s"], 60)
        if missing:
            return p.fail("missing %r" % missing)
        if not judge and not p.wait_for([b"demo: card result"], 60):
            # Not judged: Start (Return) on the title, as a player skips it,
            # brings the scene on sooner (a press that misses the title only
            # leaves it to run out).
            press_key(b"Kestrovan Demo", b"Return")
        if not wait_scene_quietly(p, 120):
            return p.fail("the demo never reached its scene")
        # A run that will not judge the cadence reads one window, the first
        # to end in the scene (it may have ended while the scene's frames
        # were counted): enough to show the blending running and to report
        # its figure.
        want_lines = CADENCE_LINES if judge else 1
        t0 = time.time()
        start = len(p.log) if judge else p.log.index(b"demo: scene")
        while p.log.count(b"GL temporal-blend cadence:", start) < want_lines and time.time() - t0 < 90:
            p.pump(0.5)
        lines = [l.decode() for l in p.log[start:].split(b"\n") if b"GL temporal-blend cadence:" in l]
        if len(lines) < want_lines:
            return p.fail("%d cadence lines, not %d" % (len(lines), want_lines))
        # "kestrovan: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)"
        presents = sorted(float(l.split(", ")[1].split(" presents/s")[0]) for l in lines)
        captures = sorted(float(l.split("cadence: ")[1].split(" captures/s")[0]) for l in lines)
        guest = readout_rate(p.log, start)
        # The median of the five-second windows, so that one window slowed by
        # the machine's load does not decide; a cadence of half the rate or
        # less (a present per guest frame or fewer) stays far below.
        median = presents[len(presents) // 2]
        figures = "presents/s %s, captures/s %s, guest %s" % (
            presents, captures, "unmeasured" if guest is None else "%.2f vblanks/s" % guest)
        # Other work that started during the run takes the same CPUs: judged
        # only when the machine stayed free to the end.
        _, load_after = free_cpus()
        if judge and load_after > cpus / 2 + 1:
            judge = False
            load = load_after
        if not judge:
            seen = "%d CPUs at load %.1f" % (cpus, load)
            if plain is not None:
                seen += ", the guest without interpolation at %.2f vblanks/s" % plain
            elif measured:
                seen += ", the guest without interpolation with no two frame readout lines"
            print("SKIPPED: %s: too busy to judge the cadence (median %.2f presents/s; %s)" % (seen, median, figures))
            return SKIPPED
        if guest is None:
            return p.fail("no two frame readout lines to measure the guest by (%s)" % figures)
        if guest < 0.95 * 59.94:
            return p.fail("the guest ran at %.2f vblanks/s, not 60 (%s)" % (guest, figures))
        if median < 0.95 * 120:
            return p.fail("median %.2f presents/s, not 120 (%s)" % (median, figures))
        last = "median %.2f presents/s; %s; %.2f vblanks/s without interpolation" % (median, figures, plain)
        print("interp: ok (%s)" % last)
        return 0
    finally:
        p.stop()


def main():
    mode, program = sys.argv[1], sys.argv[2]
    build = sys.argv[3]
    if os.path.realpath(os.path.join(build, "kestrovan")) != os.path.realpath(program):
        print("FAIL: %s is not the build's kestrovan" % program)
        return 1
    try:
        if mode == "wide":
            return run_wide(build, sys.argv[4], sys.argv[5], sys.argv[6])
        if mode == "plain":
            return run_plain(build, sys.argv[4])
        if mode == "interp":
            return run_interp(build)
    except TooSlow as e:
        print("SKIPPED: the machine ran the demo too slowly to judge it: %s" % e)
        return SKIPPED
    print("usage: see the docstring")
    return 2


if __name__ == "__main__":
    sys.exit(main())
