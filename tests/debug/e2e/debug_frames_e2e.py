#!/usr/bin/env python3
"""The frame recorder and the GPU picture commands end to end: the program
runs the demo headless with --debug-port and a socket client reads the
frame history and writes a screenshot inside debug_out.

usage: debug_frames_e2e.py <kestrovan> <demo build folder>
"""
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debug_server_e2e import PONG, command, fail, free_port, request  # noqa: E402


def start(program, demo, port, work, env):
    child = subprocess.Popen(
        [program, "--headless", "--debug-port", str(port), "--memcard-dir", os.path.join(work, "cards"),
         "--game", os.path.join(demo, "game.toml"), "--disc", os.path.join(demo, "demo_disc.cue")],
        cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    log = b""
    want = ("kestrovan: debug server LISTENING on 127.0.0.1:%d" % port).encode()
    end = time.time() + 60
    while want not in log and time.time() < end:
        r, _, _ = select.select([child.stdout], [], [], 0.5)
        if r:
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            log += chunk
    if want not in log:
        fail("no LISTENING line:\n" + log.decode(errors="replace"))
    captured = [log]

    def drain():
        while True:
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            captured[0] += chunk
    threading.Thread(target=drain, daemon=True).start()
    return child, captured


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail("%s is not a PNG: %r" % (path, head))
    return struct.unpack(">II", head[16:24])


def check_frames(port, debug_out):
    # The demo's display is on once its first scene draws.
    end = time.time() + 90
    state = {}
    while time.time() < end:
        state = command(port, {"cmd": "gpu_state"})
        if state.get("ok") and not state["disabled"] and state["width"] > 0:
            break
        time.sleep(0.5)
    else:
        fail("the demo's display never came on: %r" % state)

    # One frame number per vblank: the counter, the history and the vblanks
    # raised by the scheduler move together.
    f1 = command(port, {"cmd": "frame"})["frame"]
    hist = command(port, {"cmd": "history"})
    rate = command(port, {"cmd": "vblank_rate"})
    f2 = command(port, {"cmd": "frame"})["frame"]
    if not (f1 <= hist["count"] <= f2) or hist["newest"] != hist["count"] - 1:
        fail("history %r outside the frames %d..%d" % (hist, f1, f2))
    raised = rate["cycle_paced_raise"]
    if not (f1 - 2 <= raised <= f2 + 2):
        fail("vblanks raised %d, frames %d..%d" % (raised, f1, f2))

    last = command(port, {"cmd": "history"})["newest"]
    rec = command(port, {"cmd": "get_frame", "frame": last})
    if not rec.get("ok") or rec["frame"] != last:
        fail("get_frame of the newest frame: %r" % rec)
    if not rec["pad_buttons"].startswith("0x") or len(rec["pad_buttons"]) != 6:
        fail("get_frame pad word: %r" % rec)
    shown = command(port, {"cmd": "gpu_state"})
    if (rec["display"]["w"], rec["display"]["h"]) != (shown["width"], shown["height"]):
        fail("get_frame display %r against gpu_state %r" % (rec["display"], shown))
    if command(port, {"cmd": "get_frame", "frame": last + 100000}).get("error") != "frame not in buffer":
        fail("get_frame past the newest frame")

    # The picture lands in debug_out beside the executable.
    target = os.path.join(debug_out, "s.png")
    if os.path.exists(target):
        os.remove(target)
    r = command(port, {"cmd": "screenshot_file", "path": "s.png"})
    if not r.get("ok") or r.get("path") != "s.png":
        fail("screenshot_file: %r" % r)
    if png_size(target) != (r["width"], r["height"]) or (r["width"], r["height"]) != (
            min(shown["width"], 640), min(shown["height"], 512)):
        fail("debug_out/s.png is %r, reply %r, display %r" % (png_size(target), r, shown))
    os.remove(target)
    for bad in ("../s.png", os.path.join(tempfile.gettempdir(), "kv_s.png")):
        r = command(port, {"cmd": "screenshot_file", "path": bad})
        if r.get("ok") is not False or r.get("error") != "path outside debug_out":
            fail("screenshot_file %r answered %r" % (bad, r))
    for leaked in (os.path.join(os.path.dirname(debug_out), "s.png"),
                   os.path.join(tempfile.gettempdir(), "kv_s.png")):
        if os.path.exists(leaked):
            fail("a refused path was written: " + leaked)

    # The display ring holds the recent frames.
    st = command(port, {"cmd": "display_ring_stats"})
    if not st.get("ok") or st["valid"] < 1:
        fail("display_ring_stats: %r" % st)
    if request(port, b'{"cmd":"ping"}\n') != PONG:
        fail("ping after the frame commands")


def main():
    program, demo = sys.argv[1], sys.argv[2]
    port = free_port()
    work = tempfile.mkdtemp(prefix="kv_dbg_frames_e2e_")
    child, log = start(program, demo, port, work, dict(os.environ))
    try:
        check_frames(port, os.path.join(os.path.dirname(program), "debug_out"))
        r = command(port, {"cmd": "quit", "id": 3})
        if r != {"id": 3, "ok": True}:
            fail("quit: %r" % r)
        child.wait(timeout=60)
        print("debug frames e2e: ok")
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
        child.wait()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL: %s" % e)
        sys.exit(1)
