#!/usr/bin/env python3
"""The debug server end to end: the program runs the demo headless with
--debug-port, and plain socket clients talk to it.

usage: debug_server_e2e.py <kestrovan> <demo build folder>
"""
import json
import os
import select
import signal
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from program_copy import place_program  # noqa: E402
from e2e_helpers import StarvationProbe, free_port  # noqa: E402

PONG = b'{"id":0,"ok":true,"pong":true,"io_thread":true}\n'
UNKNOWN = b'{"id":0,"ok":false,"error":"unknown command"}\n'
TOO_LONG = b'{"ok":false,"error":"request line longer than 8191 bytes"}\n'
READ_TIMEOUT_S = 3.0  # the program's time-out for a request line
SKIPPED = 77  # a check could not be judged on this machine (CTest's SKIP_RETURN_CODE)


def fail(msg):
    raise AssertionError(msg)


def wait_display_on(port, seconds=90, log=None):
    """Waits until the debug server reports the display on with a width;
    returns that gpu_state reply. Fails after `seconds` with the last reply,
    and the program's output so far when `log` (start_program's) is given."""
    end = time.time() + seconds
    state = {}
    while time.time() < end:
        state = command(port, {"cmd": "gpu_state"})
        if state.get("ok") and not state["disabled"] and state["width"] > 0:
            return state
        time.sleep(0.05)
    fail("the demo's display never came on: %r%s" % (state, "\n" + log[0].decode(errors="replace") if log else ""))


def png_size(path):
    """The width and height in a PNG file's header; fails on anything else."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail("%s is not a PNG: %r" % (path, head))
    return struct.unpack(">II", head[16:24])


def still_waiting(sock):
    """True while the program has neither sent anything on sock nor closed it."""
    r, _, _ = select.select([sock], [], [], 0)
    return not r


def judge_late(probe, undecided, what):
    """A check that failed only because something came late: a fault, unless
    this process was starved for the time the probe watched; then it is
    noted in `undecided` with the figures."""
    if probe.elapsed() >= READ_TIMEOUT_S and probe.starved():
        undecided.append("%s; %s" % (what, probe.figures()))
    else:
        fail("%s; %s" % (what, probe.figures()))


def request(port, data, timeout=40.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    # Chunks gathered and joined once: a multi-MiB reply arrives in many
    # small reads, and growing one bytes object per read copies it over and
    # over while the program waits on its send.
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    return b"".join(chunks)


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


def wait_for(port, what, probe, seconds=90):
    """Polls probe() until it returns a true value; the program must answer a
    ping after every reply."""
    end = time.time() + seconds
    while time.time() < end:
        got = probe()
        if request(port, b'{"cmd":"ping"}\n') != PONG:
            fail("no ping after a reply while waiting for " + what)
        if got:
            return got
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def check_device_commands(port):
    """The CD-ROM, serial-port and memory-card commands against the demo."""
    # The BIOS read the volume descriptor (LBA 0x10) to boot the demo.
    def boot_sectors():
        r = command(port, {"cmd": "cdrom_sector_history", "lba": "10", "count": 8})
        return r if r.get("ok") and r["entries"] else None
    r = wait_for(port, "the boot sectors", boot_sectors)
    if r["entries"][0]["lba"] != 16:
        fail("cdrom_sector_history lba filter: %r" % r["entries"][0])
    # The boot reads more sectors after the descriptor; the drive may not
    # have delivered the next one yet when the descriptor shows up.
    def later_sectors():
        r = command(port, {"cmd": "cdrom_sector_history", "count": 64})
        return r if r.get("ok") and r["total"] >= 2 else None
    r = wait_for(port, "the sectors after the descriptor", later_sectors)
    if r["total"] < 2 or len(r["entries"]) < 2:
        fail("cdrom_sector_history after boot: %r" % r)
    r = command(port, {"cmd": "cdrom_command_history", "count": 8})
    if not r.get("ok") or not r["entries"]:
        fail("cdrom_command_history after boot: %r" % r)
    r = command(port, {"cmd": "cdrom_trace_dump", "count": 8})
    if not r.get("ok") or r["total"] < 8 or r["emitted"] < 1:
        fail("cdrom_trace_dump after boot: %r" % r)

    # The demo polls its pad: 0x01 then 0x42 in the byte trace.
    def pad_poll():
        e = command(port, {"cmd": "sio_trace", "count": 4096}).get("entries", [])
        return any(a["tx"] == "0x01" and b["tx"] == "0x42" and b["seq"] == a["seq"] + 1 for a, b in zip(e, e[1:]))
    wait_for(port, "the pad poll", pad_poll)

    # The save: directory frame 1 in use (0x51) on the card in slot 1.
    def saved():
        r = command(port, {"cmd": "card_buffer_dump", "slot": 0, "offset": 128, "len": 1})
        return r.get("ok") and r["hex"] == "51"
    wait_for(port, "the demo's save", saved)
    st = command(port, {"cmd": "mc_status"})
    s0 = st.get("slot0", {})
    if not (s0.get("present") is True and s0.get("magic") == "MC" and s0.get("magic_hex") == "4D43"):
        fail("mc_status after the save: %r" % st)
    if not s0.get("path", "").endswith("card1.mcd"):
        fail("mc_status path: %r" % st)
    r = command(port, {"cmd": "card_buffer_dump", "slot": 0, "offset": 0, "len": 2})
    if r.get("hex") != "4d43" or r.get("len") != 2:
        fail("card_buffer_dump of the magic: %r" % r)
    r = command(port, {"cmd": "card_txn_dump", "count": 64})
    writes = [t for t in r.get("entries", []) if t["cmd"] == "0x57"]
    if not writes or any(t["end_reason"] != "success" for t in writes):
        fail("card_txn_dump after the save: %r" % [(t["cmd"], t["end_reason"]) for t in r.get("entries", [])])
    st = command(port, {"cmd": "sio_state"})
    if st.get("mc_probes", 0) < 1 or st.get("mc_acks", 0) < 1 or st.get("tx_writes", 0) < 1:
        fail("sio_state counters: %r" % st)
    if request(port, b'{"cmd":"ping"}\n') != PONG:
        fail("ping after the card commands")


def check_sound_geometry_commands(port, debug_out):
    """The SPU, audio, interrupt, EvCB and GTE commands against the demo's cube scene."""
    def tone_on():
        r = command(port, {"cmd": "spu_voices"})
        return r if r.get("ok") and any(v["active"] for v in r["voices"]) else None
    wait_for(port, "the demo's tone voice", tone_on)
    wav = os.path.join(debug_out, "t.wav")
    if os.path.exists(wav):
        os.remove(wav)
    r = command(port, {"cmd": "audio_wav", "path": "t.wav", "count": 1000})
    if not r.get("ok") or r.get("frames") != 1000:
        fail("audio_wav: %r" % r)
    with open(wav, "rb") as f:
        data = f.read()
    if len(data) != 4044 or data[:4] != b"RIFF":
        fail("debug_out/t.wav: %d bytes starting %r" % (len(data), data[:4]))
    r = command(port, {"cmd": "irq_state"})
    if not r.get("ok") or not int(r["i_mask"], 16) & 1:
        fail("irq_state: no vblank bit in I_MASK: %r" % r)
    def rotation():
        r = command(port, {"cmd": "gte_state"})
        return r if r.get("ok") and any(int(w, 16) for w in r["gte_ctrl"][:5]) else None
    wait_for(port, "the cube's rotation matrix", rotation)
    r = command(port, {"cmd": "evcb_snapshot"})
    snap = r.get("snapshot", {})
    if not r.get("ok") or not any(int(e["status"], 16) for e in snap.get("entries", [])):
        fail("evcb_snapshot lists no opened event block: %r" % r)
    if request(port, b'{"cmd":"ping"}\n') != PONG:
        fail("ping after the sound and geometry commands")


def status_word(port, offset):
    r = command(port, {"cmd": "read_ram", "addr": "0x%08X" % (0x801F0000 + offset), "len": 4})
    if not r.get("ok") or len(r["hex"]) != 8:
        fail("read_ram of the status block: %r" % r)
    return int.from_bytes(bytes.fromhex(r["hex"]), "little")


def check_control_commands(port):
    """Memory reads, registers and injected pad input against the demo."""
    if status_word(port, 0) != 0x4D44564B:
        fail("the demo's status magic")
    r = command(port, {"cmd": "get_registers", "id": 5})
    if r.get("id") != 5 or len(r.get("gpr", [])) != 32 or not r.get("pc", "").startswith("0x"):
        fail("get_registers: %r" % r)
    # Start held (active low): the demo sees the word and leaves its title.
    r = command(port, {"cmd": "set_input", "buttons": "FFF7"})
    if r.get("ok") is not True:
        fail("set_input: %r" % r)
    wait_for(port, "the injected pad word", lambda: status_word(port, 0x18) & 0xFFFF == 0xFFF7)
    wait_for(port, "the demo past its title", lambda: status_word(port, 8) not in (0, 1))
    command(port, {"cmd": "clear_input"})
    r = command(port, {"cmd": "pad_status"})
    if r.get("override") != -1:
        fail("pad_status after clear_input: %r" % r)


def check_profile_commands(port):
    """Phase shares, the TCB ring, the device trace and the latency report."""
    r = command(port, {"cmd": "phase_profile", "window": 2})
    if r.get("window_s") != 2 or r.get("samples", 0) <= 0 or r.get("samples_total", 0) < r["samples"]:
        fail("phase_profile: %r" % r)
    r = command(port, {"cmd": "thread_ctx_ring", "count": 1000})
    if r.get("available") != min(r.get("total", -1), 256) or len(r.get("entries", [])) != r["available"]:
        fail("thread_ctx_ring: %r" % r)
    if command(port, {"cmd": "devtrace_ctl", "reset": 1, "arm": 1}).get("armed") != 1:
        fail("devtrace_ctl arm")
    wait_for(port, "vblank events in the device trace",
             lambda: command(port, {"cmd": "devtrace_dump", "src": 0, "count": 64}).get("emitted", 0) > 0)
    r = command(port, {"cmd": "devtrace_dump", "src": 0, "count": 64})
    if any(e["src"] != "vblank" for e in r["events"]):
        fail("devtrace_dump src 0: %r" % r["events"][:4])
    command(port, {"cmd": "devtrace_ctl", "arm": 0})
    r = command(port, {"cmd": "latency", "raw": 1, "count": 4})
    if r.get("summary", {}).get("frames", 0) <= 0 or not isinstance(r.get("frames"), list):
        fail("latency: %r" % r)
    for cmd in ("ce_profile", "stack_profile", "parity_ctl", "restore_trace", "thread_trace"):
        if command(port, {"cmd": cmd}).get("ok") is not True:
            fail(cmd)


def check_restore_trace(port):
    """The demo leaves its interrupt handlers with RFE, each exit recorded
    with the serial port's byte count at the time (its pad polls move it);
    a window around one byte finds exactly the records made at that byte."""
    wait_for(port, "restore records at two byte counts",
             lambda: len({e["byte_seq"] for e in command(port, {"cmd": "restore_trace", "count": 64})["entries"]}) > 1)
    held = command(port, {"cmd": "restore_trace", "count": 64})["entries"]
    b = held[len(held) // 2]["byte_seq"]
    want = [e["seq"] for e in held if e["byte_seq"] == b]
    r = command(port, {"cmd": "restore_trace_window", "id": 7, "byte_seq": b, "before": 0, "after": 0})
    got = [e["seq"] for e in r.get("entries", [])]
    if r.get("byte_seq") != b or r.get("emitted") != len(got) or not set(want) <= set(got):
        fail("restore_trace_window at byte %d: %r (the ring holds %r at it)" % (b, r, want))
    if any(e["byte_seq"] != b for e in r["entries"]):
        fail("restore_trace_window at byte %d returned other bytes: %r" % (b, r["entries"][:4]))
    before = [e for e in held if b - 2 <= e["byte_seq"] < b]
    r = command(port, {"cmd": "restore_trace_window", "id": 8, "byte_seq": b, "before": 2, "after": 0})
    if not {e["seq"] for e in before} <= {e["seq"] for e in r["entries"]} or \
            any(not b - 2 <= e["byte_seq"] <= b for e in r["entries"]):
        fail("restore_trace_window over bytes %d..%d: %r" % (b - 2, b, r["entries"][:4]))


def check_interp_commands(port, debug_out):
    """The interpreter's record file, idle skipping and its counters."""
    r = command(port, {"cmd": "dirty_insn_dump_file", "path": "e2e_insn.json"})
    if r.get("ok") is not True or r.get("file") != "e2e_insn.json":
        fail("dirty_insn_dump_file: %r" % r)
    if not isinstance(json.load(open(os.path.join(debug_out, "e2e_insn.json"))), list):
        fail("dirty_insn_dump_file wrote no JSON array")
    r = command(port, {"cmd": "idle_skip"})
    if r.get("enabled") != 0:
        fail("idle_skip: %r" % r)
    r = command(port, {"cmd": "dirty_ram_stats"})
    if r.get("ok") is not True or len(r.get("dirty_bitmap_words", [])) != 16:
        fail("dirty_ram_stats: %r" % r)
    if request(port, b'{"cmd":"ping"}\n') != PONG:
        fail("ping after the interpreter commands")


def check_overlay_commands(port, debug_out):
    """Modified RAM regions dumped to files, the boot's CD read bursts."""
    r = command(port, {"cmd": "overlay_dump", "dir": "ov", "lo": "0x0"})
    regions = r.get("regions")
    if r.get("ok") is not True or not regions:
        fail("overlay_dump: %r" % r)
    stable = 0
    for g in regions:
        data = open(os.path.join(debug_out, "ov", g["file"]), "rb").read()
        if len(data) != g["size"] or "%08X.bin" % zlib.crc32(data) != g["file"]:
            fail("overlay_dump file %r: %d bytes" % (g, len(data)))
        live = command(port, {"cmd": "read_ram", "addr": "0x%08X" % (0x80000000 + int(g["addr"], 16)),
                              "len": g["size"]})
        # The game keeps running: a region it rewrote since may differ.
        stable += bytes.fromhex(live["hex"]) == data
    if stable == 0:
        fail("no overlay_dump region equals RAM: %r" % regions)
    r = command(port, {"cmd": "cdrom_bursts", "count": 1000})
    if r.get("total", 0) <= 0 or not r.get("bursts") or len(r["bursts"]) > 128:
        fail("cdrom_bursts: %r" % r)
    if request(port, b'{"cmd":"ping"}\n') != PONG:
        fail("ping after the overlay commands")


def start_program(program, demo, port, work, env, front=("--headless",)):
    """Starts the program on the demo (headless unless `front` says
    otherwise) with the debug server on `port`, waits for its LISTENING line
    and then keeps draining its output so it never blocks on a pipe;
    captured[0] holds what it printed."""
    child = subprocess.Popen(
        [program] + list(front) + ["--debug-port", str(port), "--memcard-dir", os.path.join(work, "cards"),
         "--game", os.path.join(demo, "game.toml"), "--disc", os.path.join(demo, "demo_disc.cue")],
        cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    captured = [b""]
    try:
        want = ("kestrovan: debug server LISTENING on 127.0.0.1:%d" % port).encode()
        end = time.time() + 60
        while want not in captured[0] and time.time() < end:
            r, _, _ = select.select([child.stdout], [], [], 0.5)
            if r:
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                captured[0] += chunk
        if want not in captured[0]:
            fail("no LISTENING line:\n" + captured[0].decode(errors="replace"))
    except BaseException:
        stop_program(child)
        raise

    def drain():
        while True:
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            captured[0] += chunk
    threading.Thread(target=drain, daemon=True).start()
    return child, captured


def main():
    program, demo = sys.argv[1], sys.argv[2]
    port = free_port()
    work = tempfile.mkdtemp(prefix="kv_dbg_e2e_")
    program = place_program(program, work)
    env = dict(os.environ, PSX_FNTRACE_ARM="ALL")
    child, _ = start_program(program, demo, port, work, env)
    try:
        if request(port, b'{"cmd":"ping"}\n') != PONG:
            fail("ping")
        addrs = listener_addresses(port)
        if addrs != ["0100007F"]:
            fail("the listener is not on 127.0.0.1 alone: %r" % addrs)

        # A client that never sends a line is dropped; the next ping is served
        # while it still waits for its time-out. Its close is read after all
        # the checks below.
        undecided = []
        probe, silent_probe = StarvationProbe(), StarvationProbe()
        silent = socket.create_connection(("127.0.0.1", port))
        try:
            got = request(port, b'{"cmd":"ping"}\n', timeout=60)
        except OSError as e:
            got = repr(e)
        if got != PONG:
            fail("ping after a silent client: %r (the silent client %s)"
                 % (got, "still waits" if still_waiting(silent) else "has ended"))
        if not still_waiting(silent):
            judge_late(probe, undecided, "the ping was answered after the silent client's time-out")
        ping_done = time.monotonic()
        silent_probe.restart()

        check_device_commands(port)
        # Start pressed on the title, which then leaves it at once: the scene
        # the next checks wait for comes sooner.
        check_control_commands(port)
        check_sound_geometry_commands(port, os.path.join(os.path.dirname(program), "debug_out"))

        # Bad input gets error replies, never a crash.
        for bad in (b'{"cmd":}\n', b'{"cmd"\n', b'{{{\n', b'\xff\xfe\x01junk\x00more\n'):
            got = request(port, bad)
            if got != UNKNOWN:
                fail("bad request %r answered %r" % (bad[:20], got[:200]))
        # A line with no line feed within 8,191 bytes runs nothing: cut, this
        # write_ram would leave "addr":"0x801" and write there.
        before = command(port, {"cmd": "read_ram", "addr": "0x80000801", "len": 1})
        head = b'{"cmd":"write_ram","id":5,"val":"0x42","pad":"'
        cut_after = len(head) + len(b'","addr":"0x801')
        line = head + b"x" * (8191 - cut_after) + b'","addr":"0x80100000"}\n'
        got = request(port, line)
        if got != TOO_LONG:
            fail("over-long line answered %r" % got[:200])
        after = command(port, {"cmd": "read_ram", "addr": "0x80000801", "len": 1})
        if before.get("hex") != "42" and after.get("hex") == "42":
            fail("the over-long line wrote RAM: %r then %r" % (before, after))

        r = command(port, {"cmd": "dispatch_stats", "id": 3})
        if r.get("id") != 3 or r.get("ok") is not True or "static_hits" not in r:
            fail("dispatch_stats: %r" % r)
        r = command(port, {"cmd": "unknown_dispatch_log", "tail": 5})
        if r.get("ok") is not True:
            fail("unknown_dispatch_log: %r" % r)

        # Ten connections that say nothing hold up no one behind them: the
        # request is answered while they still wait for their time-out.
        probe.restart()
        quiet = [socket.create_connection(("127.0.0.1", port)) for _ in range(10)]
        r = command(port, {"cmd": "dispatch_stats", "id": 9})
        if r.get("id") != 9:
            fail("a request behind ten silent connections: %r" % r)
        ended = sum(0 if still_waiting(q) else 1 for q in quiet)
        if ended:
            judge_late(probe, undecided, "a request was answered after %d of ten silent connections ended" % ended)
        for q in quiet:
            q.close()

        # A multi-MiB reply whose reader goes away after 100 bytes.
        end = time.time() + 60
        while newest_frame(port)[1] < 200000 and time.time() < end:
            time.sleep(0.05)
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
        end = time.time() + 60  # a hang guard
        f2 = f1
        while f2 <= f1 and time.time() < end:
            time.sleep(0.05)
            f2, _ = newest_frame(port)
        if f2 <= f1:
            fail("frames do not advance (%d then %d)" % (f1, f2))
        full = command(port, {"cmd": "fntrace_dump", "count": 20000})
        if full.get("emitted") != 20000:
            fail("a whole large reply: emitted %r" % full.get("emitted"))
        check_profile_commands(port)
        check_restore_trace(port)
        check_interp_commands(port, os.path.join(os.path.dirname(program), "debug_out"))
        check_overlay_commands(port, os.path.join(os.path.dirname(program), "debug_out"))
        # Closed unanswered by now, or within 10 s of the ping (60 s is a hang
        # guard; a close after 10 s is judged by how starved this process was).
        was_waiting = still_waiting(silent)
        silent.settimeout(max(0.01, ping_done + 60 - time.monotonic()))
        try:
            closed = silent.recv(16) == b""
        except OSError:
            closed = False
        if not closed:
            fail("the silent client was not closed")
        silent.close()
        closed_after = time.monotonic() - ping_done
        if was_waiting and closed_after > 10:
            judge_late(silent_probe, undecided, "the silent client was closed %.1f s after the ping" % closed_after)
        probe.stop()
        silent_probe.stop()
        r = command(port, {"cmd": "quit", "id": 3})
        if r != {"id": 3, "ok": True}:
            fail("quit: %r" % r)
        try:
            code = child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the program did not end after quit")
        if code != 0:
            fail("exit code after quit: %r" % code)
        card = open(os.path.join(work, "cards", "card1.mcd"), "rb").read()
        if card[:2] != b"MC" or card[128] != 0x51:
            fail("the card was not flushed on quit")
        if undecided:
            print("debug server e2e: skipped, the machine was too busy to judge: " + "; ".join(undecided))
            sys.exit(SKIPPED)
        print("debug server e2e: ok (frames %d -> %d)" % (f1, f2))
    finally:
        stop_program(child)
        shutil.rmtree(work, ignore_errors=True)


def stop_program(child):
    """Ends the program's whole process group, whatever state it is in."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass
    child.wait()


def run_script(main_fn):
    try:
        main_fn()
    except AssertionError as e:
        print("FAIL: %s" % e)
        sys.exit(1)


if __name__ == "__main__":
    run_script(main)
