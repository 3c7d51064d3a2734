"""Helpers of the end-to-end scripts that drive the program: a free loopback
port for its debug server, a run of it on the demo read as it prints, its
ordered end, the reader of the PNG pictures it writes, a resize of its
window and a key press in it on the X display, a probe that tells
whether this process was starved of the processor, and the exception of a
run too slow to judge."""
import ctypes
import os
import select
import signal
import socket
import subprocess
import struct
import threading
import time
import zlib


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def end_program(proc):
    """Ends a program started in a session of its own: SIGTERM and up to 30 s
    for its ordered shutdown, then SIGKILL to its whole group. Returns what
    it printed meanwhile on the pipe it has (b"" when neither stdout nor
    stderr is a pipe, or it had ended)."""
    rest = b""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=30)
            rest = out if out is not None else err
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    return rest or b""


class TooSlow(Exception):
    """The machine ran the program too slowly to judge it in the time given:
    what it reached is in the message."""


# Guest vblanks by which the demo has shown its scene with its title and
# movie skipped (after about 300 even when neither is skipped).
DEMO_SCENE_BY_VBLANKS = 1800


class StarvationProbe:
    """Tells a machine too busy to judge from a fault that only shows through
    time: a thread asks to wake every 5 ms and adds up how late it woke. A
    process that got the processor when it asked loses almost nothing; a
    starved one loses about all the time it waited."""

    PERIOD = 0.005

    def __init__(self):
        self.start = time.monotonic()
        self.lost = 0.0
        self.longest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = time.monotonic()
        while not self._stop.wait(self.PERIOD):
            now = time.monotonic()
            late = now - last - self.PERIOD
            if late > 0:
                self.lost += late
                self.longest = max(self.longest, late)
            last = now

    def restart(self):
        """Counts from now on."""
        self.start, self.lost, self.longest = time.monotonic(), 0.0, 0.0

    def elapsed(self):
        return time.monotonic() - self.start

    def starved(self):
        """True when the process lost at least half the time since the start:
        a wait that long then says nothing about the program under test."""
        return self.lost * 2 >= self.elapsed()

    def figures(self):
        return ("this process lost %.2f s of %.2f s waiting for the processor (longest single delay %.3f s)"
                % (self.lost, self.elapsed(), self.longest))

    def stop(self):
        self._stop.set()
        self._thread.join()


class DemoRun:
    """`program` on the demo's game.toml and disc in `demo`, with its cards
    in work/cards, run in `work` with `env` (the whole environment) and
    stdout and stderr merged (or, with `stdout` a descriptor, stdout there
    and stderr read). Each line it prints is kept with the time it
    arrived."""

    def __init__(self, program, work, demo, args, env, stdout=None):
        self.proc = subprocess.Popen(
            [program] + list(args) + ["--memcard-dir", os.path.join(work, "cards"),
                                      "--game", os.path.join(demo, "game.toml"),
                                      "--disc", os.path.join(demo, "demo_disc.cue")],
            cwd=work, env=env, stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.STDOUT if stdout is None else subprocess.PIPE, start_new_session=True)
        self._read = self.proc.stdout if stdout is None else self.proc.stderr
        self.log = b""
        self.lines = []  # (arrival time, line)
        self._partial = b""

    def wait_for(self, texts, seconds):
        """Reads until every text was printed, the output ends or `seconds`
        pass; returns the texts not seen."""
        end = time.time() + seconds
        while not all(t in self.log for t in texts) and time.time() < end:
            r, _, _ = select.select([self._read], [], [], 0.2)
            if r:
                chunk = os.read(self._read.fileno(), 65536)
                if not chunk:
                    break
                self.log += chunk
                now = time.time()
                parts = (self._partial + chunk).split(b"\n")
                self._partial = parts.pop()
                self.lines += [(now, p) for p in parts]
        return [t for t in texts if t not in self.log]

    def gap_before(self, text):
        """Seconds between the line holding `text` and the line before it
        (None when no line holds it)."""
        text = text.rstrip(b"\n")
        for i, (t, line) in enumerate(self.lines):
            if text in line:
                return t - self.lines[i - 1][0] if i else 0.0
        return None

    def stop(self):
        self.log += end_program(self.proc)


def png_lines(path):
    """An 8-bit RGB or RGBA PNG as (width, height, bytes per pixel, its
    rows' bytes, unfiltered)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("not a PNG: " + path)
    pos, idat, w, h, ctype = 8, [], 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                raise AssertionError("unexpected PNG format")
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + n
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = w * bpp
    # Rows without a filter (all the program writes) are taken as they are;
    # the others are undone byte by byte from the row above.
    out, prev = [], bytearray(stride)
    for y in range(h):
        ftype = raw[y * (stride + 1)]
        line = raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)]
        if ftype:
            line = bytearray(line)
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                if ftype == 1:
                    line[i] = (line[i] + a) & 255
                elif ftype == 2:
                    line[i] = (line[i] + b) & 255
                elif ftype == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                elif ftype == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(line)
        prev = line
    return w, h, bpp, out


def png_row(shot, y):
    """Line y of a png_lines picture as RGB triples."""
    _, _, bpp, lines = shot
    line = lines[y]
    return list(zip(line[0::bpp], line[1::bpp], line[2::bpp]))


def png_column(shot, x):
    """Column x of a png_lines picture as RGB triples, top to bottom."""
    _, _, bpp, lines = shot
    o = x * bpp
    return [tuple(line[o:o + 3]) for line in lines]


class _XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


class _XEvent(ctypes.Union):
    _fields_ = [("xkey", _XKeyEvent), ("pad", ctypes.c_long * 24)]


def _x11():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint]
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_XEvent)]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                               ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                               ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def _windows_named(x, dpy, title):
    """The top-level windows whose name holds `title`."""
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    n = ctypes.c_uint()
    x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                 ctypes.byref(n))
    found = []
    for i in range(n.value):
        name = ctypes.c_char_p()
        if x.XFetchName(dpy, children[i], ctypes.byref(name)) and name.value and title in name.value:
            found.append(children[i])
    return found


def resize_window(title, width, height):
    """Resizes the X window named `title` as a user would; True when found."""
    x = _x11()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        return False
    found = _windows_named(x, dpy, title)
    for w in found:
        x.XMoveResizeWindow(dpy, w, 0, 0, width, height)
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)
    return bool(found)


def window_size(title):
    """The (width, height) of the X window named `title`, or None."""
    x = _x11()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        return None
    found = _windows_named(x, dpy, title)
    size = None
    if found:
        root, px, py = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if x.XGetGeometry(dpy, found[0], ctypes.byref(root), ctypes.byref(px), ctypes.byref(py), ctypes.byref(w),
                          ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
            size = (w.value, h.value)
    x.XCloseDisplay(dpy)
    return size


def press_key(title, key, hold=0.15):
    """Presses and, `hold` seconds later, releases the key named `key` (an X
    keysym name) in the X window named `title`, given the input focus first
    (no window manager runs); True when the window was found."""
    x = _x11()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        return False
    found = _windows_named(x, dpy, title)
    for w in found[:1]:
        x.XSetInputFocus(dpy, w, 2, 0)  # RevertToParent, CurrentTime
        for kind, mask in ((2, 1), (3, 2)):  # KeyPress, KeyRelease and their event masks
            e = _XEvent()
            e.xkey.type, e.xkey.display, e.xkey.window = kind, dpy, w
            e.xkey.root, e.xkey.same_screen = x.XDefaultRootWindow(dpy), 1
            e.xkey.keycode = x.XKeysymToKeycode(dpy, x.XStringToKeysym(key))
            x.XSendEvent(dpy, w, 1, mask, ctypes.byref(e))
            x.XFlush(dpy)
            if kind == 2:
                time.sleep(hold)
    x.XCloseDisplay(dpy)
    return bool(found)
