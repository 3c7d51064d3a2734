#!/usr/bin/env python3
"""Runs one command on a virtual X server of its own and exits with the
command's status, whatever the server's teardown does.

    xvfb_run.py [-a] [-n N] [-s "SERVER ARGS"] COMMAND [ARG...]

The options are xvfb-run's, so a test can name either: -s gives the server's
arguments (default "-screen 0 1280x1024x24"); -a and -n are accepted and
ignored, because the server picks a free display number itself and reports it
(-displayfd), which no two parallel runs can race for. The server takes no
TCP connections and needs no authority file: there is nothing of the run's to
clean up afterwards, so a teardown can never turn the command's status (a
pass, a failure, CTest's skip code) into another one. It never resets
(-noreset): by default an X server resets whenever its last client leaves,
rebuilding its screens and running the keymap compiler again, which costs a
run that starts programs one after another a fraction of a CPU-second each
time and may refuse a connection meanwhile.

Exits 1 when the server does not start, 128+N when the command died of
signal N; SIGTERM and SIGINT are passed on to the command and the server is
stopped in every case.
"""
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

START_SECONDS = 60  # a loaded machine can take a while to bring the server up


def parse(argv):
    server = "-screen 0 1280x1024x24"
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-a", "--auto-servernum"):
            i += 1
        elif a in ("-n", "--server-num") and i + 1 < len(argv):
            i += 2
        elif a.startswith("--server-num="):
            i += 1
        elif a in ("-s", "--server-args") and i + 1 < len(argv):
            server = argv[i + 1]
            i += 2
        elif a.startswith("--server-args="):
            server = a.split("=", 1)[1]
            i += 1
        elif a == "--":
            i += 1
            break
        else:
            break
    return shlex.split(server), argv[i:]


def start_server(server_args):
    """The server and its display name, or (None, reason)."""
    r, w = os.pipe()
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"] + server_args,
                                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)
    except OSError as e:
        os.close(r)
        os.close(w)
        return None, "cannot run Xvfb: %s" % e
    os.close(w)
    # The server's messages, drained as they come (a full pipe would stop
    # it); the last of them explain a server that did not start.
    tail = []

    def drain():
        for line in proc.stderr:
            tail.append(line)
            del tail[:-20]

    threading.Thread(target=drain, daemon=True).start()
    number = b""
    end = time.time() + START_SECONDS
    os.set_blocking(r, False)
    while not number.endswith(b"\n") and time.time() < end and proc.poll() is None:
        try:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        except BlockingIOError:
            time.sleep(0.02)
    os.close(r)
    text = number.decode(errors="replace").strip()
    if not text.isdigit():
        stop_server(proc)
        err = b"".join(tail).decode(errors="replace").strip()
        return None, "Xvfb did not start%s" % (": " + err if err else "")
    return proc, ":" + text


def stop_server(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    server_args, command = parse(sys.argv[1:])
    if not command:
        print("usage: xvfb_run.py [-a] [-n N] [-s \"SERVER ARGS\"] COMMAND [ARG...]", file=sys.stderr)
        return 2
    server, display = start_server(server_args)
    if server is None:
        print("xvfb_run.py: %s" % display, file=sys.stderr)
        return 1
    env = dict(os.environ, DISPLAY=display, PYTHONDONTWRITEBYTECODE="1")
    env.pop("XAUTHORITY", None)
    child = None

    def forward(signum, _frame):
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    try:
        child = subprocess.Popen(command, env=env)
        status = child.wait()
    except OSError as e:
        print("xvfb_run.py: cannot run %s: %s" % (command[0], e), file=sys.stderr)
        status = 127
    finally:
        stop_server(server)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
