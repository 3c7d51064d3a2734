#!/usr/bin/env python3
"""Presentation pace of the real program, windowed, OpenGL against software.

Runs `kestrovan` on the demo in a window of a virtual X server (Mesa's
software OpenGL), alternating `--renderer opengl` and `--renderer software`,
at each internal scale (settings.toml's [video] supersampling), idle and
with a competing load: one busy process per CPU of this process's affinity
mask, started before the run and killed after it (each also stops by itself
after a bounded time). Run it under `taskset` to choose the CPUs.

Each run waits for the demo's scene, then samples the latency ring (swap
stamps of every presented frame) and the audio output's counters through
the debug server for the measured seconds, and reports: the median and the
low frame rate (over windows of 60 presents), the worst frame time (ms and
frame periods) and the audio underruns counted by the output; each OpenGL
run also gives its median as a ratio of the software run beside it.

  present_pace_bench [--seconds 30] [--scales 1,2,4] [--loads idle,busy]
                     [--display N] [--window-width 1280] [--pairs 1]
                     [--build DIR] [--json FILE]
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

STATUS = 0x801F0000  # the demo's status block: phase at +8
FRAME_MS = 16.683350016683352  # the guest's NTSC frame period
WINDOW = 60  # presents per frame-rate window


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
    """The program in a folder of its own, windowed on `display`."""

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
        self.port = free_port()
        demo = os.path.join(build, "guest/demo")
        # Without the debug server's per-frame display ring: it reads the
        # OpenGL image back every frame, which the measurement must not add.
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1",
                   PSX_DISPLAY_RING="0")
        self.proc = subprocess.Popen(
            [os.path.join(self.work, "kestrovan"), "--renderer", renderer, "--debug-port", str(self.port),
             "--memcard-dir", os.path.join(self.work, "cards"), "--game", os.path.join(demo, "game.toml"),
             "--disc", os.path.join(demo, "demo_disc.cue")],
            cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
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

    def command(self, obj):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall((json.dumps(obj) + "\n").encode())
        out = b""
        while not out.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            out += chunk
        s.close()
        return json.loads(out.decode())

    def wait_scene(self, seconds):
        end = time.time() + seconds
        while time.time() < end and self.proc.poll() is None:
            self.pump(0.5)
            try:
                reply = self.command({"cmd": "mem_words", "id": 1, "addr": "0x%08X" % (STATUS + 8), "count": 1})
                if int(reply["words"][0], 16) == 2:
                    return True
            except (OSError, ValueError, KeyError):
                pass
        return False

    def underruns(self):
        return int(self.command({"cmd": "audio_stats", "id": 2})["out"]["underruns"])

    def swaps(self):
        """The latency ring's last records as (frame, swap end in us relative
        to the dump's first record; -1 when the frame swapped nothing)."""
        reply = self.command({"cmd": "latency", "id": 3, "raw": 1, "count": 150})
        return [(r["f"], r["swap_end"]) for r in reply["frames"]]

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


def measure(build, display, renderer, scale, load, seconds, window_width):
    busy = Load(seconds + 120) if load == "busy" else None
    p = Program(build, display, renderer, scale, window_width)
    try:
        if not p.wait_scene(90):
            raise RuntimeError("the demo never reached its scene:\n" + p.log.decode(errors="replace")[-4000:])
        p.pump(2.0)
        under0 = p.underruns()
        # Frame -> interval since the previous presented frame, from dumps
        # that overlap (a dump holds ~2.5 s, one is taken each second).
        intervals = {}
        first_frame = None
        end = time.time() + seconds
        while time.time() < end:
            p.pump(1.0)
            # A frame without a swap (a present skipped as unchanged) makes
            # the next presented frame's interval span both.
            last = None
            for f, t in p.swaps():
                if t < 0:
                    continue
                if last is not None:
                    if first_frame is None:
                        first_frame = f
                    if f >= first_frame:
                        intervals[f] = (t - last) / 1000.0
                last = t
        under = p.underruns() - under0
    finally:
        p.stop()
        if busy:
            busy.stop()
    frames = [intervals[f] for f in sorted(intervals)]
    if len(frames) < WINDOW:
        raise RuntimeError("%s %dx %s: only %d presented frames measured" % (renderer, scale, load, len(frames)))
    rates = [WINDOW * 1000.0 / sum(frames[i:i + WINDOW]) for i in range(0, len(frames) - WINDOW + 1, WINDOW // 4)]
    worst = max(frames)
    return {"renderer": renderer, "scale": scale, "load": load, "frames": len(frames),
            "median_fps": statistics.median(rates), "low_fps": min(rates), "worst_ms": worst,
            "worst_periods": worst / FRAME_MS, "underruns": under}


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
    print("present_pace_bench: %d s per run, CPUs %s (the busy load runs one loop on each)" %
          (a.seconds, ",".join(map(str, cpus))))
    x = Xvfb(a.display, "1920x1080x24")
    runs = []
    try:
        print("%-8s %-5s %-5s %8s %8s %9s %8s %9s %7s" %
              ("renderer", "scale", "load", "median", "low", "worst ms", "periods", "underruns", "ratio"))
        for load in a.loads.split(","):
            for scale in [int(s) for s in a.scales.split(",")]:
                for _ in range(a.pairs):
                    pair = {}
                    for renderer in ("opengl", "software"):
                        r = measure(a.build, x.name, renderer, scale, load, a.seconds, a.window_width)
                        pair[renderer] = r
                        runs.append(r)
                    pair["opengl"]["ratio"] = pair["opengl"]["median_fps"] / pair["software"]["median_fps"]
                    for renderer in ("opengl", "software"):
                        r = pair[renderer]
                        print("%-8s %-5d %-5s %8.1f %8.1f %9.1f %8.2f %9d %7s" %
                              (renderer, scale, load, r["median_fps"], r["low_fps"], r["worst_ms"],
                               r["worst_periods"], r["underruns"],
                               "%.3f" % r["ratio"] if "ratio" in r else ""))
                    sys.stdout.flush()
    finally:
        x.stop()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(runs, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
