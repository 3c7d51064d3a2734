#!/usr/bin/env python3
"""A named pipe where the program reads one of its files, end to end on the
demo: the program refuses it at once with a line that names it, and runs on
as it does without the file (the demo goes on to its card save).

slot: `kestrovan --headless` with PSX_LOAD_SLOT=3 and a pipe as slot 3's
  file: the load is refused as not a regular file, where without the file it
  is refused as missing.
legacy: a pipe under a legacy slot name in the save root on the first start:
  it is left in place, and nothing is moved.
manifest: a pipe as a package's manifest.toml in
  mods/packages/<id>/<version>/: the package is skipped with a warning.
thumb: windowed, on the virtual X display its CTest entry gives it, a pipe
  as slot 0's picture: F7 opens the save-state menu, which refuses it, and
  its save key then saves slot 0 (the menu still works).

temporaries: headless, for each durable writer the demo's run reaches (card
  1, a save slot and its picture, the slot folder's marker, the mods state,
  the freeze heartbeat, the run report) a named pipe, a symbolic link and a
  folder at its temporary name: a line names it and says what it is, the old
  file (and the file the link leads to) is as it was, the run goes on to the
  demo's card save, and one SIGTERM ends it with the ordered end (the mods
  state: the start-up ends at once with 1, as for any failed save of it).
  A regular file there, as a write cut short leaves, is replaced.
sigpipe: headless, the reader of the program's output has left before it
  starts: the run goes on to the demo's card save, one SIGTERM ends it with the
  ordered end, and the lost lines are said on stderr.
readers: windowed, on the virtual X display its CTest entry gives it, a
  named pipe and then a folder as config.ini, input.ini and keybinds.ini
  beside the program and as the slot folder's marker: each is named with
  the reason, left as it is, and the run goes on with the defaults to the
  demo's card save; one SIGTERM ends it with the ordered end.

usage: fifo_files_e2e.py slot|legacy|manifest|thumb|temporaries|sigpipe|readers <kestrovan> <demo build folder>
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from e2e_helpers import DemoRun, end_program, press_key  # noqa: E402
from program_copy import place_program  # noqa: E402

# What the demo prints once its card save is done: the run got that far.
DEMO_GOES_ON = b"kestrovan guest: demo: card result"
# A refusal must come this soon after the line before it. A pipe's open
# would never return; the bound only keeps a loaded machine from failing.
PROMPT_SECONDS = 5.0


class Program(DemoRun):
    """One run of the program in `work` (placed there once), with the
    headless test environment and `env` on top."""

    def __init__(self, program, work, demo, args, env, stdout=None):
        placed = os.path.join(work, os.path.basename(program))
        program = placed if os.path.exists(placed) else place_program(program, work)
        super().__init__(program, work, demo, args,
                         dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1", **env), stdout)


def fail(what, log):
    print("FAIL: %s in:\n%s" % (what, log.decode(errors="replace")[-20000:]))
    return 1


def run(program, work, demo, args, env, refusal, more=(), seconds=60):
    """Runs the program until the demo goes on; returns None or what failed."""
    p = Program(program, work, demo, args, env)
    try:
        missing = p.wait_for([refusal, DEMO_GOES_ON] + list(more), seconds)
        if missing:
            return fail("missing %r" % missing, p.log)
        if p.log.index(refusal) > p.log.index(DEMO_GOES_ON):
            return fail("the refusal came after the demo's save", p.log)
        gap = p.gap_before(refusal)
        print("refused %.3f s after the line before it" % gap)
        if gap > PROMPT_SECONDS:
            return fail("the refusal took %.1f s" % gap, p.log)
        if p.proc.poll() is not None:
            return fail("ended early (%r)" % p.proc.returncode, p.log)
        return None
    finally:
        p.stop()


def slot_path(program, work, demo):
    """Slot 3's file as a run without it names it; also checks that run goes
    on (the baseline)."""
    p = Program(program, work, demo, ["--headless"], {"PSX_LOAD_SLOT": "3"})
    try:
        p.wait_for([b"boot_state: reject \xe2\x80\x94 missing ", DEMO_GOES_ON], 60)
    finally:
        p.stop()
    m = re.search(rb"boot_state: reject \xe2\x80\x94 missing (\S+slot03\.pst)\n", p.log)
    if not m or DEMO_GOES_ON not in p.log:
        fail("no baseline run", p.log)
        return None
    return m.group(1).decode()


def case_slot(program, work, demo):
    path = slot_path(program, work, demo)
    if not path:
        return 1
    os.mkfifo(path)
    refusal = ("boot_state: reject \u2014 cannot open %s: not a regular file\n" % path).encode()
    return run(program, work, demo, ["--headless"], {"PSX_LOAD_SLOT": "3"}, refusal,
               [("savestate: LOAD FAILED slot 3 %s" % path).encode()]) or 0


def case_legacy(program, work, demo):
    path = slot_path(program, os.path.join(work, "scout"), demo)
    if not path:
        return 1
    name = os.path.basename(path)
    cards = os.path.join(work, "cards")
    os.makedirs(cards)
    legacy = os.path.join(cards, name)
    os.mkfifo(legacy)
    refusal = ("savestate: legacy slot %s left in place: not a regular file\n" % legacy).encode()
    r = run(program, work, demo, ["--headless"], {}, refusal)
    if r:
        return r
    if not os.path.exists(legacy) or os.path.exists(os.path.join(cards, "openbios", name)):
        print("FAIL: the pipe was moved")
        return 1
    return 0


def case_manifest(program, work, demo):
    folder = os.path.join(work, "mods", "packages", "fifo", "1.0.0")
    os.makedirs(folder)
    manifest = os.path.join(folder, "manifest.toml")
    os.mkfifo(manifest)
    refusal = ("kestrovan: WARNING: skipping mod package: %s: cannot open manifest: not a regular file\n"
               % manifest).encode()
    return run(program, work, demo, ["--headless"], {}, refusal) or 0


def case_thumb(program, work, demo):
    path = slot_path(program, work, demo)
    if not path:
        return 1
    thumb = path.replace("slot03.pst", "slot00.thumb")
    os.mkfifo(thumb)
    refusal = ("savestate: cannot read thumbnail %s: not a regular file\n" % thumb).encode()
    p = Program(program, work, demo, [], {})
    try:
        if p.wait_for([DEMO_GOES_ON], 90):
            return fail("no card save", p.log)
        end = time.time() + 30
        while not press_key(b"Kestrovan Demo", b"F7"):
            if time.time() > end:
                return fail("no program window", p.log)
            time.sleep(0.5)
        if p.wait_for([refusal], 30):
            return fail("no refusal", p.log)
        gap = p.gap_before(refusal)
        print("refused %.3f s after the line before it" % gap)
        time.sleep(0.5)
        press_key(b"Kestrovan Demo", b"s")  # the menu's save key
        if p.wait_for([b"savestate: SAVED slot 0 "], 30):
            return fail("no save after the refusal", p.log)
        if p.proc.poll() is not None:
            return fail("ended early (%r)" % p.proc.returncode, p.log)
        return 0
    finally:
        p.stop()


# The writers: the file written (its temporary name is "<file>.tmp"), the
# line that names a refusal up to the path, and what the file is after it:
# "kept" as the first run left it; "absent" (the marker is written once,
# when missing: it is removed before the case and stays missing); "dropped"
# (a slot's picture goes with the state it showed: the new state is saved
# without one). The run report is written at the end, so its line comes
# after the SIGTERM. A mods state that cannot be saved fails the start-up's
# commit of the selections: that run ends at once, with 1, instead of going
# on.
SLOT_ENV = {"PSX_SAVE_SLOT_AT": "40:2"}
WRITERS = [
    ("card", "cards/card1.mcd", "kestrovan: ERROR: memory card 1: could not save {target} (cannot create ", "kept"),
    ("slot", "{slot}.pst", "savestate: write_slot failed: cannot create ", "kept"),
    ("thumbnail", "{slot}.thumb", "savestate: thumb failed: cannot create ", "dropped"),
    ("marker", "cards/.pst_bios_isolated", "savestate: marker failed: cannot create ", "absent"),
    ("mods state", "mods/state.toml", "kestrovan: cannot launch with selected mods: cannot create ", "kept"),
    ("heartbeat", "psx_freeze_heartbeat.json", "kestrovan: WARNING: freeze heartbeat not written: cannot create ",
     "kept"),
    ("run report", "psx_last_run_report.json", "kestrovan: WARNING: run report not written: cannot create ", "kept"),
]
RELATIVE = ("heartbeat", "run report")  # named as the program names them: in its working folder
AT_END = ("run report",)
ENDS = ("mods state",)
KINDS = [
    ("pipe", "a named pipe", lambda tmp, other: os.mkfifo(tmp)),
    ("link", "a symbolic link", lambda tmp, other: os.symlink(other, tmp)),
    ("folder", "a folder", lambda tmp, other: os.mkdir(tmp)),
]
SAVED_SLOT = b"savestate: SAVED slot 2 "
ENDED_IN = 60  # seconds a SIGTERM'd run has to end; a blocked writer never does


def ordered_end(p):
    """One SIGTERM; the program's return code once it ended, or None."""
    p.proc.send_signal(signal.SIGTERM)
    try:
        out, err = p.proc.communicate(timeout=ENDED_IN)
        p.log += (out if out is not None else err) or b""
    except subprocess.TimeoutExpired:
        return None
    return p.proc.returncode


def first_run(program, work, demo):
    """A run that saves slot 2 and the card, ended in order: the old files.
    Returns slot 2's path without ".pst", or None."""
    p = Program(program, work, demo, ["--headless"], SLOT_ENV)
    try:
        missing = p.wait_for([SAVED_SLOT, DEMO_GOES_ON], 60)
    finally:
        p.stop()
    m = re.search(rb"savestate: SAVED slot 2 @ pc=0x[0-9A-F]+ -> (\S+)\.pst\n", p.log)
    if missing or not m or p.proc.returncode != 0:
        fail("no first run (%r, %r)" % (missing, p.proc.returncode), p.log)
        return None
    return os.path.relpath(m.group(1).decode(), work)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def case_folder(base, slot, target, after):
    """A fresh copy of the first run's folder for one case: (the folder, the
    writer's file in it, the bytes it must hold after a refusal)."""
    work = base + ".case"
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(base, work, symlinks=True)
    target = os.path.join(work, target.format(slot=slot))
    if after == "absent":
        os.remove(target)
    if target.endswith(os.path.join("mods", "state.toml")):
        # A start whose selections are on disk as it would write them writes
        # nothing: a comment, which the rewrite leaves out, makes it write.
        with open(target, "ab") as f:
            f.write(b"# edited by hand\n")
    return work, target, read_bytes(target) if after != "dropped" else None


def one_leftover(program, base, demo, slot, writer):
    """A regular file at the temporary name, as a write cut short leaves: it
    is replaced, and the write goes through. None or what failed."""
    name, target, _, after = writer
    work, target, _ = case_folder(base, slot, target, "absent" if after == "absent" else "kept")
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(b"half a write")
    p = Program(program, work, demo, ["--headless"], SLOT_ENV)
    try:
        p.wait_for([SAVED_SLOT, DEMO_GOES_ON], 60)
        rc = ordered_end(p)
        if name not in ENDS and rc != 0:
            return fail("%s, leftover: one SIGTERM gave %r" % (name, rc), p.log)
        if b"cannot create " in p.log or os.path.lexists(tmp) or read_bytes(target) in (None, b"half a write"):
            return fail("%s, leftover: not replaced by the write" % name, p.log)
        print("%s, leftover: replaced, the file written" % name)
        return None
    finally:
        if p.proc.poll() is None:
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


def one_temporary(program, base, demo, slot, writer, kind):
    """One writer with one kind of thing at its temporary name, in a copy of
    the first run's folder; None or what failed."""
    name, target, refusal, after = writer
    kind_name, kind_text, place = kind
    work, target, old = case_folder(base, slot, target, after)
    tmp = target + ".tmp"
    other = os.path.join(work, "elsewhere")
    with open(other, "wb") as f:
        f.write(b"not the program's")
    place(tmp, other)
    line = (refusal.format(target=target) + "%s: %s is in its place" % (
        os.path.relpath(tmp, work) if name in RELATIVE else tmp, kind_text)).encode()
    p = Program(program, work, demo, ["--headless"], SLOT_ENV)
    try:
        if name in ENDS:
            p.wait_for([b"\x01 never printed"], ENDED_IN)  # the output ends with the program
            try:
                rc = p.proc.wait(timeout=ENDED_IN)
            except subprocess.TimeoutExpired:
                rc = None
            if rc != 1:
                return fail("%s, %s: the start-up gave %r" % (name, kind_name, rc), p.log)
        else:
            missing = p.wait_for(([] if name in AT_END else [line]) + [DEMO_GOES_ON], 60)
            if missing:
                return fail("%s, %s: missing %r" % (name, kind_name, missing), p.log)
            if p.proc.poll() is not None:
                return fail("%s, %s: ended early (%r)" % (name, kind_name, p.proc.returncode), p.log)
            rc = ordered_end(p)
            if rc != 0:
                return fail("%s, %s: one SIGTERM gave %r" % (name, kind_name, rc), p.log)
        if line not in p.log:
            return fail("%s, %s: missing %r" % (name, kind_name, line), p.log)
        if read_bytes(target) != old:
            return fail("%s, %s: %s is not as expected (%s)" % (name, kind_name, target, after), p.log)
        if after == "dropped" and SAVED_SLOT not in p.log:
            return fail("%s, %s: the state was not saved" % (name, kind_name), p.log)
        if read_bytes(other) != b"not the program's":
            return fail("%s, %s: written through the link" % (name, kind_name), p.log)
        if not os.path.lexists(tmp):
            return fail("%s, %s: what stood at %s was removed" % (name, kind_name, tmp), p.log)
        print("%s, %s: refused, the file %s, %s" % (name, kind_name, after,
                                                     "the start-up ended" if name in ENDS else "ended by one SIGTERM"))
        return None
    finally:
        if p.proc.poll() is None:
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


def case_temporaries(program, work, demo):
    base = os.path.join(work, "run")
    os.makedirs(base)
    slot = first_run(program, base, demo)
    if not slot:
        return 1
    failed = [r for r in (one_temporary(program, base, demo, slot, w, k) for w in WRITERS for k in KINDS) if r]
    failed += [r for r in (one_leftover(program, base, demo, slot, w) for w in WRITERS) if r]
    return 1 if failed else 0


def case_sigpipe(program, work, demo):
    """The output's reader has left; stderr is read on."""
    # The reader leaves before the program starts, so every line it prints
    # meets a pipe without a reader.
    out_r, out_w = os.pipe()
    os.close(out_r)
    p = Program(program, work, demo, ["--headless"], {}, stdout=out_w)
    os.close(out_w)
    try:
        if p.wait_for([DEMO_GOES_ON], 60):
            return fail("no card save after the reader left", p.log)
        rc = ordered_end(p)
        if rc != 0:
            return fail("one SIGTERM gave %r (SIGPIPE is %d)" % (rc, -signal.SIGPIPE), p.log)
        lost = b"kestrovan: WARNING: writing to standard output failed; some lines were lost\n"
        if lost not in p.log:
            return fail("the lost lines were not said", p.log)
        return 0
    finally:
        if p.proc.poll() is None:
            end_program(p.proc)


# The readers: the file (in the run's folder) and the line that names it,
# by what stands there.
READERS = [
    ("config.ini", {"pipe": "kestrovan: WARNING: cannot read {path}: not a regular file; it is passed over",
                    "folder": "kestrovan: WARNING: cannot read {path}: not a regular file; it is passed over"}),
    ("input.ini", {"pipe": "kestrovan: WARNING: cannot read {path}: not a regular file; the default controls are used",
                   "folder": "kestrovan: WARNING: cannot read {path}: Is a directory; the default controls are used"}),
    ("keybinds.ini", {"pipe": "kestrovan: WARNING: cannot read {path}: not a regular file; the default keys are used",
                      "folder": "kestrovan: WARNING: cannot read {path}: Is a directory; the default keys are used"}),
    ("cards/.pst_bios_isolated", {
        "pipe": "savestate: legacy slots left in place: {path} is not a regular file",
        "folder": "savestate: legacy slots left in place: {path} is not a regular file"}),
]


def case_readers(program, work, demo):
    for kind_name, _, place in KINDS:
        if kind_name == "link":
            continue  # a link to a file is read as the file
        run_dir = os.path.join(work, kind_name)
        os.makedirs(os.path.join(run_dir, "cards"))
        lines = []
        for name, said in READERS:
            path = os.path.join(run_dir, name)
            place(path, None)
            lines.append((said[kind_name].format(path=path) + "\n").encode())
        p = Program(program, run_dir, demo, [], {})
        try:
            missing = p.wait_for(lines + [DEMO_GOES_ON], 90)
            if missing:
                return fail("%s: missing %r" % (kind_name, missing), p.log)
            rc = ordered_end(p)
            if rc != 0:
                return fail("%s: one SIGTERM gave %r" % (kind_name, rc), p.log)
            for name, _ in READERS:
                if not os.path.lexists(os.path.join(run_dir, name)):
                    return fail("%s: %s was removed" % (kind_name, name), p.log)
            print("%s: every reader named it and the run went on" % kind_name)
        finally:
            if p.proc.poll() is None:
                p.stop()
    return 0


def main():
    mode, program, demo = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    cases = {"slot": case_slot, "legacy": case_legacy, "manifest": case_manifest, "thumb": case_thumb,
             "temporaries": case_temporaries, "sigpipe": case_sigpipe, "readers": case_readers}
    work = tempfile.mkdtemp(prefix="kv_fifo_e2e_")
    try:
        r = cases[mode](program, work, demo)
        if r == 0:
            print("fifo files e2e %s: ok" % mode)
        return r
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
