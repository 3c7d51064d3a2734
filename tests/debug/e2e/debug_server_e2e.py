#!/usr/bin/env python3
"""The debug server end to end: the program runs the demo headless with
--debug-port, and plain socket clients talk to it.

usage: debug_server_e2e.py <kestrovan> <demo build folder>
"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

PONG = b'{"id":0,"ok":true,"pong":true,"io_thread":true}\n'
UNKNOWN = b'{"id":0,"ok":false,"error":"unknown command"}\n'


def fail(msg):
    raise AssertionError(msg)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, data, timeout=40.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def command(port, obj):
    raw = request(port, (json.dumps(obj) + "\n").encode())
    try:
        return json.loads(raw.decode())
    except ValueError:
        fail("not one JSON object: %r" % raw[:300])


def listener_addresses(port):
    """Local addresses of listening TCP sockets on the port (from /proc)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            addr, p = f[1].split(":")
            if int(p, 16) == port and f[3] == "0A":
                found.append(addr)
    return found


def newest_frame(port):
    r = command(port, {"cmd": "fntrace_dump", "count": 1})
    if not r.get("ok") or not r["entries"]:
        fail("no function-entry records: %r" % r)
    return r["entries"][0]["frame"], r["total"]


def main():
    program, demo = sys.argv[1], sys.argv[2]
    port = free_port()
    work = tempfile.mkdtemp(prefix="kv_dbg_e2e_")
    env = dict(os.environ, PSX_FNTRACE_ARM="ALL")
    child = subprocess.Popen(
        [program, "--headless", "--debug-port", str(port), "--memcard-dir", os.path.join(work, "cards"),
         "--game", os.path.join(demo, "game.toml"), "--disc", os.path.join(demo, "demo_disc.cue")],
        cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    log = b""
    try:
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

        # Keep draining the program's output so it never blocks on a pipe.
        import threading

        def drain():
            while os.read(child.stdout.fileno(), 65536):
                pass
        threading.Thread(target=drain, daemon=True).start()

        if request(port, b'{"cmd":"ping"}\n') != PONG:
            fail("ping")
        addrs = listener_addresses(port)
        if addrs != ["0100007F"]:
            fail("the listener is not on 127.0.0.1 alone: %r" % addrs)

        # Bad input gets error replies, never a crash.
        for bad in (b'{"cmd":}\n', b'{"cmd"\n', b'{{{\n', b'\xff\xfe\x01junk\x00more\n', b"x" * 20000 + b"\n"):
            got = request(port, bad)
            if got != UNKNOWN:
                fail("bad request %r answered %r" % (bad[:20], got[:200]))

        r = command(port, {"cmd": "dispatch_stats", "id": 3})
        if r.get("id") != 3 or r.get("ok") is not True or "static_hits" not in r:
            fail("dispatch_stats: %r" % r)
        r = command(port, {"cmd": "unknown_dispatch_log", "tail": 5})
        if r.get("ok") is not True:
            fail("unknown_dispatch_log: %r" % r)

        # A client that never sends a line is dropped; the next ping is served.
        silent = socket.create_connection(("127.0.0.1", port))
        t0 = time.time()
        if request(port, b'{"cmd":"ping"}\n', timeout=20) != PONG:
            fail("ping after a silent client")
        if time.time() - t0 > 10:
            fail("the silent client held the server for %.1f s" % (time.time() - t0))
        silent.settimeout(10)
        if silent.recv(16) != b"":
            fail("the silent client was not closed")
        silent.close()

        # A multi-MiB reply whose reader goes away after 100 bytes.
        end = time.time() + 60
        while newest_frame(port)[1] < 200000 and time.time() < end:
            time.sleep(0.5)
        s = socket.create_connection(("127.0.0.1", port), timeout=40)
        s.sendall(b'{"cmd":"fntrace_dump","count":4194304}\n')
        head = b""
        while len(head) < 100:
            chunk = s.recv(100 - len(head))
            if not chunk:
                break
            head += chunk
        s.close()
        if not head.startswith(b'{"id":0,"ok":true,"total":'):
            fail("fntrace_dump head %r" % head)
        time.sleep(0.5)
        if child.poll() is not None:
            fail("the program ended (%r) after a reader left mid-reply" % child.returncode)
        if request(port, b'{"cmd":"ping"}\n') != PONG:
            fail("ping after the abandoned reply")
        f1, _ = newest_frame(port)
        end = time.time() + 30
        f2 = f1
        while f2 <= f1 and time.time() < end:
            time.sleep(0.5)
            f2, _ = newest_frame(port)
        if f2 <= f1:
            fail("frames do not advance (%d then %d)" % (f1, f2))
        full = command(port, {"cmd": "fntrace_dump", "count": 20000})
        if full.get("emitted") != 20000:
            fail("a whole large reply: emitted %r" % full.get("emitted"))
        print("debug server e2e: ok (frames %d -> %d)" % (f1, f2))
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
