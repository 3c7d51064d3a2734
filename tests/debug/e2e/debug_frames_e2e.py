#!/usr/bin/env python3
"""The frame recorder, the GPU picture commands and the probes end to end:
the program runs the demo headless with --debug-port and a socket client
reads the frame history, writes a screenshot inside debug_out, and reads the
call/return watch, the stack-domain and interrupt-context rings and the PC
probe armed through PSX_PC_PROBE.

usage: debug_frames_e2e.py <kestrovan> <demo build folder>
"""
import os
import shutil
import struct
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from program_copy import place_program  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debug_server_e2e import (PONG, command, fail, free_port, png_size, request, run_script,  # noqa: E402
                              start_program, stop_program, wait_display_on, wait_for)  # noqa: E402


def check_frames(port, debug_out):
    # The demo's display is on once its first scene draws.
    wait_display_on(port)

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


def exe_header(demo):
    with open(os.path.join(demo, "demo.exe"), "rb") as f:
        hdr = f.read(0x20)
    entry, _, t_addr, t_size = struct.unpack("<IIII", hdr[0x10:0x20])
    return entry, t_addr, t_size


def check_probes(port, log, entry, t_addr):
    """The call/return watch, the stack-domain and interrupt-context rings
    and the PC probe armed from the environment, on the running demo."""
    if b"kestrovan: pc_probe armed (1 pcs)" not in log[0]:
        fail("no pc_probe line for PSX_PC_PROBE=0x%08X" % entry)
    r = command(port, {"cmd": "pc_probe_dump"})
    if r.get("n_pcs") != 1 or r["slots"][0]["pc"] != "0x%08X" % (entry & 0x1FFFFFFF):
        fail("pc_probe_dump: %r" % r)
    # The window is the kernel's code below the game: it calls the game's
    # event handlers through a register every vblank, whatever the demo is
    # doing (the demo's own text makes such calls only before its scene, so a
    # watch armed there would depend on how soon this client got to it).
    lo, hi = 0x80000000, t_addr
    r = command(port, {"cmd": "callret_watch", "lo": "0x%08X" % lo, "hi": "0x%08X" % hi})
    if r.get("armed") is not True:
        fail("callret_watch arm: %r" % r)

    def calls():
        r = command(port, {"cmd": "callret_watch"})
        return r if r.get("ok") and r["entries"] else None
    r = wait_for(port, "calls inside the kernel's code", calls)
    if not all(lo <= int(e["pc"], 16) < hi for e in r["entries"]):
        fail("callret_watch lists calls outside [0x%08X, 0x%08X): %r" % (lo, hi, r["entries"][:3]))
    command(port, {"cmd": "callret_watch", "disarm": 1})
    r = command(port, {"cmd": "sp_ring"})
    if not r.get("ok") or r["total"] < 1 or not r["entries"]:
        fail("sp_ring: %r" % r)
    r = command(port, {"cmd": "irqctx_ring", "count": 16})
    if not r.get("ok") or r["total"] < 1 or r["emitted"] < 1:
        fail("irqctx_ring: %r" % r)
    if any(int(e["imask"], 16) == 0 for e in r["entries"]):
        fail("irqctx_ring records without an interrupt mask: %r" % r["entries"][:2])


def main():
    program, demo = sys.argv[1], sys.argv[2]
    port = free_port()
    work = tempfile.mkdtemp(prefix="kv_dbg_frames_e2e_")
    program = place_program(program, work)
    entry, t_addr, _ = exe_header(demo)
    child, log = start_program(program, demo, port, work, dict(os.environ, PSX_PC_PROBE="0x%08X" % entry))
    try:
        check_frames(port, os.path.join(os.path.dirname(program), "debug_out"))
        check_probes(port, log, entry, t_addr)
        r = command(port, {"cmd": "quit", "id": 3})
        if r != {"id": 3, "ok": True}:
            fail("quit: %r" % r)
        child.wait(timeout=60)
        print("debug frames e2e: ok")
    finally:
        stop_program(child)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
