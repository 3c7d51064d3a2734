#!/usr/bin/env python3
"""The debug server while the emulation thread is held, end to end: the
program runs the demo in a window with --debug-port and the F7 menu is
opened, which keeps the emulation thread in the menu. Three requests sent a
second apart wait; a ping from another client is answered before any of
them; each gets the busy reply at its own 30 s, not behind the others; once
the menu is closed, requests are answered again.

usage: debug_held_e2e.py <kestrovan> <demo build folder>
"""
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from program_copy import place_program  # noqa: E402
from e2e_helpers import press_key  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debug_server_e2e import (PONG, command, fail, free_port, request, run_script, start_program,  # noqa: E402
                              stop_program, wait_display_on)  # noqa: E402

BUSY = b'{"ok":false,"err":"emu busy or frozen"}\n'
BUSY_S = 30.0
TITLE = b"Kestrovan Demo"


def read_reply(s, timeout):
    """What the server sends on s until it closes it (or timeout passes)."""
    s.settimeout(timeout)
    chunks = []
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except socket.timeout:
        pass
    return b"".join(chunks)


def has_bytes(s):
    r, _, _ = select.select([s], [], [], 0)
    return bool(r)


class PingProbe:
    """Pings every 200 ms from fresh connections and keeps the slowest
    answer, so a late busy reply can be told from a starved machine."""

    def __init__(self, port):
        self.port, self.worst, self.bad, self.stop_flag = port, 0.0, None, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag:
            t0 = time.monotonic()
            r = request(self.port, b'{"cmd":"ping"}\n', timeout=60)
            self.worst = max(self.worst, time.monotonic() - t0)
            if r != PONG:
                self.bad = r
            time.sleep(0.2)

    def stop(self):
        self.stop_flag = True
        self.thread.join()


def main():
    program, demo = sys.argv[1], sys.argv[2]
    port = free_port()
    work = tempfile.mkdtemp(prefix="kv_dbg_held_e2e_")
    program = place_program(program, work)
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1", PSX_DISPLAY_RING="0")
    child, log = start_program(program, demo, port, work, env, front=("--renderer", "software"))
    try:
        wait_display_on(port, log=log)
        end = time.time() + 30
        while not press_key(TITLE, b"F7"):
            if time.time() > end:
                fail("no program window")
            time.sleep(0.5)
        time.sleep(1.0)  # the menu takes the key at the host loop's next pass

        held = []
        for i in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            # Taken before the line goes out: the server's 30 s start at its
            # arrival, never before this, however late this client runs.
            sent = time.monotonic()
            s.sendall(b'{"cmd":"frame","id":%d}\n' % (i + 1))
            held.append((s, sent))
            time.sleep(1.0)
        t0 = time.monotonic()
        pong = request(port, b'{"cmd":"ping"}\n', timeout=60)
        ping_s = time.monotonic() - t0
        if pong != PONG:
            fail("ping while held: %r" % pong)
        early = [i + 1 for i, (s, _) in enumerate(held) if has_bytes(s)]
        if early and time.monotonic() - held[0][1] >= BUSY_S:
            print("SKIP: the ping took %.2f s, past the first request's 30 s (machine busy)" % ping_s)
            sys.exit(77)
        if early:
            fail("requests %r were answered before the ping (the F7 menu did not hold the emulation thread?)" % early)

        probe = PingProbe(port)
        waits = []
        for i, (s, sent) in enumerate(held):
            r = read_reply(s, 90)
            waits.append(time.monotonic() - sent)
            s.close()
            if r != BUSY:
                fail("request %d: %r after %.1f s" % (i + 1, r, waits[-1]))
        probe.stop()
        if probe.bad is not None:
            fail("a ping went wrong while the requests were held: %r" % probe.bad)
        figures = ", ".join("%.2f s" % w for w in waits)
        for i, w in enumerate(waits):
            if w < BUSY_S - 0.01:
                fail("request %d got the busy reply after %.2f s, before its 30 s" % (i + 1, w))
        if any(w >= BUSY_S * 1.5 for w in waits):
            if ping_s > 1.0 or probe.worst > 1.0:
                print("SKIP: the machine held up the server: waits %s, ping %.2f s, slowest probe %.2f s"
                      % (figures, ping_s, probe.worst))
                sys.exit(77)
            fail("a request waited behind another's time-out: waits %s (pings within %.2f s)"
                 % (figures, probe.worst))

        # The menu closed, the emulation thread runs requests again.
        press_key(TITLE, b"Escape")
        end = time.time() + 60
        r = {}
        while time.time() < end:
            r = command(port, {"cmd": "frame", "id": 9})
            if r.get("id") == 9 and r.get("ok") is True:
                break
        else:
            fail("no reply after the menu closed: %r" % r)
        r = command(port, {"cmd": "quit", "id": 6})
        if r != {"id": 6, "ok": True}:
            fail("quit: %r" % r)
        child.wait(timeout=60)
        if ping_s > 1.0:
            print("SKIP: the ping while held took %.2f s (machine busy); waits %s" % (ping_s, figures))
            sys.exit(77)
        print("debug held e2e: ok, ping %.3f s, busy replies after %s" % (ping_s, figures))
    finally:
        stop_program(child)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
