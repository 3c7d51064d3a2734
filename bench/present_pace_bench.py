#!/usr/bin/env python3
"""Presentation pace of the real program, windowed, OpenGL against software.

Runs `kestrovan` on the demo in a window of a virtual X server (Mesa's
software OpenGL), alternating `--renderer opengl` and `--renderer software`,
at each internal scale (settings.toml's [video] supersampling), idle and
with a competing load: one busy process per CPU of this process's affinity
mask, started before the run and killed after it (each also stops by itself
after a bounded time). Run it under `taskset` to choose the CPUs.

The program runs as a player runs it, without the debug server (a
listening debugger arms the dispatch diagnostics, which slow the guest's own
code several times over). Everything comes from the program's output: the
scene's start from the guest's "demo: scene" line, and, with
PSX_RUNTIME_PERF_DIAG, one cadence line a second with the guest rate, the
audio output's underruns, the frames presented and the longest time between
two presents. Each run waits for the scene, lets it settle, then takes the
cadence lines of the measured seconds and reports: the median and the low
frame rate (presents over each line's seconds), the guest rate (median),
the worst frame (the longest gap, in ms and frame periods) and the summed
underruns, the seconds the lines covered and the machine's load average at
the run's end; each OpenGL run also gives its median as a ratio of the
software run beside it. A run that fails (no scene, the program ended, too
few lines) prints why and the others go on; the exit status is then 1.

  present_pace_bench [--seconds 30] [--scales 1,2,4] [--loads idle,busy]
                     [--display N] [--window-width 1280] [--pairs 1]
                     [--build DIR] [--json FILE]
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FRAME_MS = 16.683350016683352  # the guest's NTSC frame period
INTERVAL_MS = 1000  # one cadence line, one frame-rate window, per second
SETTLE_S = 2.0  # after the scene's start, before measuring
SCENE = b"kestrovan guest: demo: scene"
CADENCE = re.compile(
    rb"kestrovan: runtime cadence: guest=([0-9.]+) Hz, .*? underruns=\+(\d+), .*"
    rb"; presents=\+(\d+) in ([0-9.]+) s, longest_present_gap=([0-9.]+) ms")


class Xvfb:
    """A virtual X server of our own: display N, or the first free one."""

    def __init__(self, display, screen):
        args = ["Xvfb", "-screen", "0", screen, "-nolisten", "tcp"]
        if display is not None:
            self.proc = subprocess.Popen(args + [":%d" % display], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            self.name = ":%d" % display
            time.sleep(1.0)
        else:
            r, w = os.pipe()
            self.proc = subprocess.Popen(args + ["-displayfd", str(w)], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(w)
            number = b""
            while not number.endswith(b"\n"):
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
            os.close(r)
            self.name = ":" + number.decode().strip()
        if self.proc.poll() is not None:
            raise SystemExit("Xvfb did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class Load:
    """One busy loop per CPU of the affinity mask, each pinned to its CPU and
    ending by itself after `seconds` at the latest."""

    SPIN = "import time\nend = time.time() + %f\nwhile time.time() < end:\n    pass\n"

    def __init__(self, seconds):
        self.procs = []
        for cpu in sorted(os.sched_getaffinity(0)):
            p = subprocess.Popen([sys.executable, "-c", self.SPIN % seconds],
                                 preexec_fn=lambda c=cpu: os.sched_setaffinity(0, {c}))
            self.procs.append(p)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            p.wait()


class Program:
    """The program in a folder of its own, windowed on `display`, printing
    its cadence line every second."""

    def __init__(self, build, display, renderer, scale, window_width, settings=""):
        self.work = tempfile.mkdtemp(prefix="kv_pace_bench_")
        os.makedirs(os.path.join(self.work, "bios"))
        for rel in ("kestrovan", "bios/openbios.bin"):
            try:
                os.link(os.path.join(build, rel), os.path.join(self.work, rel))
            except OSError:
                shutil.copy2(os.path.join(build, rel), os.path.join(self.work, rel))
        with open(os.path.join(self.work, "settings.toml"), "w") as f:
            f.write("[video]\nsupersampling = %d\nwindow_width = %d\n%s" % (scale, window_width, settings))
        demo = os.path.join(build, "guest/demo")
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1",
                   PSX_RUNTIME_PERF_DIAG="1", PSX_RUNTIME_PERF_DIAG_MS=str(INTERVAL_MS))
        self.proc = subprocess.Popen(
            [os.path.join(self.work, "kestrovan"), "--renderer", renderer,
             "--memcard-dir", os.path.join(self.work, "cards"), "--game", os.path.join(demo, "game.toml"),
             "--disc", os.path.join(demo, "demo_disc.cue")],
            cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.log = b""
        self.partial = b""
        self.lines = []  # (arrival time, complete line)

    def pump(self, seconds):
        """Reads output for up to `seconds`; False once the program has ended."""
        end = time.time() + seconds
        while True:
            r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, min(0.2, end - time.time())))
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return False
                now = time.time()
                self.log = (self.log + chunk)[-65536:]
                self.partial += chunk
                *done, self.partial = self.partial.split(b"\n")
                self.lines.extend((now, line) for line in done)
            if time.time() >= end:
                return True

    def wait_scene(self, seconds):
        """The arrival time of the scene's line, or None."""
        end = time.time() + seconds
        seen = 0
        while time.time() < end:
            alive = self.pump(min(0.5, max(0.0, end - time.time())))
            for at, line in self.lines[seen:]:
                if SCENE in line:
                    return at
            seen = len(self.lines)
            if not alive:
                break
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                rest, _ = self.proc.communicate(timeout=30)
                self.log += rest
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def summarise(intervals):
    """Figures of one run from its cadence lines' (guest Hz, underruns,
    presents, seconds, longest gap ms)."""
    rates = [presents / secs for _, _, presents, secs, _ in intervals if secs > 0]
    worst = max(gap for _, _, _, _, gap in intervals)
    return {"intervals": len(intervals), "frames": sum(i[2] for i in intervals),
            "median_fps": statistics.median(rates), "low_fps": min(rates),
            "guest_hz": statistics.median(i[0] for i in intervals), "worst_ms": worst,
            "worst_periods": worst / FRAME_MS, "underruns": sum(i[1] for i in intervals)}


def measure(build, display, renderer, scale, load, seconds, window_width):
    """One run's figures, or None with the reason printed."""
    busy = Load(3 * seconds + 180) if load == "busy" else None
    p = Program(build, display, renderer, scale, window_width)
    intervals = []
    failure = None
    try:
        scene = p.wait_scene(120)
        if scene is None:
            failure = "the demo never reached its scene"
        else:
            # The cadence lines that arrive after the settling time: each
            # covers the second before it, all of it inside the scene. On a
            # crowded machine a line may cover more than its second, so the
            # run lasts until the lines' own seconds add up.
            begin = scene + SETTLE_S
            deadline = begin + 2 * seconds + 60
            covered = 0.0
            seen = 0
            while covered < seconds - 0.5 and time.time() < deadline:
                alive = p.pump(0.5)
                for at, line in p.lines[seen:]:
                    m = CADENCE.search(line)
                    if m and at >= begin and covered < seconds - 0.5:
                        intervals.append((float(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4)),
                                          float(m.group(5))))
                        covered += float(m.group(4))
                seen = len(p.lines)
                if not alive:
                    failure = "the program ended (status %r)" % p.proc.wait()
                    break
            if failure is None and covered < seconds - 0.5:
                failure = "only %.1f of %.0f s measured by %d cadence lines" % (covered, seconds, len(intervals))
        load1 = os.getloadavg()[0]  # the machine's load, this run and the busy loops included
    finally:
        p.stop()
        if busy:
            busy.stop()
    if failure is not None:
        print("present_pace_bench: %s %dx %s: %s; its last output:\n%s" %
              (renderer, scale, load, failure, p.log.decode(errors="replace")[-3000:]))
        sys.stdout.flush()
        return None
    r = summarise(intervals)
    r.update({"renderer": renderer, "scale": scale, "load": load, "loadavg": load1,
              "seconds": sum(i[3] for i in intervals)})
    return r


def stop_on_signal(signum, frame):
    raise SystemExit(128 + signum)  # the runs' cleanups still run


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.dirname(here), help="the build folder (default: this one's parent)")
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--scales", default="1,2,4")
    ap.add_argument("--loads", default="idle,busy")
    ap.add_argument("--pairs", type=int, default=1, help="OpenGL/software pairs per scale and load")
    ap.add_argument("--display", type=int, default=None, help="X display number for our own Xvfb")
    ap.add_argument("--window-width", type=int, default=1280)
    ap.add_argument("--json", default=None, help="also write the runs to this file")
    a = ap.parse_args()
    for tool in ("Xvfb",):
        if not shutil.which(tool):
            print("present_pace_bench: %s is not installed; nothing measured" % tool)
            return 0
    if not os.path.exists(os.path.join(a.build, "kestrovan")):
        print("present_pace_bench: no kestrovan in %s" % a.build)
        return 1
    cpus = sorted(os.sched_getaffinity(0))
    print("present_pace_bench: %d s per run, CPUs %s (the busy load runs one loop on each), load average %.1f" %
          (a.seconds, ",".join(map(str, cpus)), os.getloadavg()[0]))
    sys.stdout.flush()
    x = Xvfb(a.display, "1920x1080x24")
    runs = []
    failed = 0
    try:
        print("%-8s %-5s %-5s %8s %8s %8s %9s %8s %9s %7s %6s %6s" %
              ("renderer", "scale", "load", "median", "low", "guest Hz", "worst ms", "periods", "underruns", "ratio",
               "secs", "load1"))
        sys.stdout.flush()
        for load in a.loads.split(","):
            for scale in [int(s) for s in a.scales.split(",")]:
                for _ in range(a.pairs):
                    pair = {}
                    for renderer in ("opengl", "software"):
                        r = measure(a.build, x.name, renderer, scale, load, a.seconds, a.window_width)
                        if r is not None:
                            pair[renderer] = r
                            runs.append(r)
                        else:
                            failed += 1
                    if len(pair) == 2:
                        pair["opengl"]["ratio"] = pair["opengl"]["median_fps"] / pair["software"]["median_fps"]
                    for renderer in ("opengl", "software"):
                        r = pair.get(renderer)
                        if r is None:
                            print("%-8s %-5d %-5s (failed)" % (renderer, scale, load))
                        else:
                            print("%-8s %-5d %-5s %8.1f %8.1f %8.2f %9.1f %8.2f %9d %7s %6.1f %6.1f" %
                                  (renderer, scale, load, r["median_fps"], r["low_fps"], r["guest_hz"],
                                   r["worst_ms"], r["worst_periods"], r["underruns"],
                                   "%.3f" % r["ratio"] if "ratio" in r else "", r["seconds"], r["loadavg"]))
                        sys.stdout.flush()
                    if a.json:  # after every pair, so that a stopped run keeps what it measured
                        with open(a.json, "w") as f:
                            json.dump(runs, f, indent=1)
    finally:
        x.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
