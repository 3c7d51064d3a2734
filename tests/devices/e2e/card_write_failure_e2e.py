#!/usr/bin/env python3
"""Memory-card saves that cannot reach the disk: the demo runs headless with
a card folder whose card 1 cannot be written. Its save is followed by the
ERROR line; the card stays pending; once the folder is writable again the
ordered exit (the debug server's quit) writes it, and the file then holds
exactly the card the guest wrote.

usage: card_write_failure_e2e.py <kestrovan> <demo build folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared modules leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from program_copy import place_program  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debug", "e2e"))
from debug_server_e2e import command, free_port  # noqa: E402

CARD = 131072


def blank_card():
    c = bytearray(CARD)
    frame0 = bytearray(128)
    frame0[0:2] = b"MC"
    frame0[127] = 0x0E
    c[0:128] = frame0
    for f in range(1, 16):
        d = bytearray(128)
        d[0] = 0xA0
        d[8] = d[9] = 0xFF
        d[127] = 0xA0
        c[f * 128:(f + 1) * 128] = d
    for f in range(16, 36):
        d = bytearray(128)
        d[0:4] = b"\xff\xff\xff\xff"
        d[8] = d[9] = 0xFF
        c[f * 128:(f + 1) * 128] = d
    c[63 * 128:64 * 128] = frame0
    c[64 * 128:] = b"\xff" * (CARD - 64 * 128)
    return bytes(c)


def main():
    program, demo = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kv_card_fail_")
    program = place_program(program, work)
    cards = os.path.join(work, "cards")
    card1 = os.path.join(cards, "card1.mcd")
    blocker = card1 + ".tmp"
    os.mkdir(cards)
    with open(card1, "wb") as f:
        f.write(blank_card())
    # The card's temporary file cannot be created: a folder holds its name
    # (this works for root too); for other users the folder is read-only.
    os.mkdir(blocker)
    if os.geteuid() != 0:
        os.chmod(cards, 0o555)
    port = free_port()
    child = subprocess.Popen(
        [program, "--headless", "--debug-port", str(port), "--memcard-dir", cards,
         "--game", os.path.join(demo, "game.toml"), "--disc", os.path.join(demo, "demo_disc.cue")],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    log = bytearray()

    def reader():
        for chunk in iter(lambda: child.stdout.read1(65536), b""):
            log.extend(chunk)

    t = threading.Thread(target=reader, daemon=True)
    t.start()

    def wait_log(needle, seconds):
        end = time.time() + seconds
        while needle.encode() not in log and time.time() < end and child.poll() is None:
            time.sleep(0.1)
        return needle.encode() in log

    try:
        error = "kestrovan: ERROR: memory card 1: could not save " + card1
        assert wait_log(error, 120), "no ERROR line for the failed save:\n" + log.decode(errors="replace")
        assert wait_log("kestrovan: debug server LISTENING", 30), log.decode(errors="replace")
        text = log.decode(errors="replace")
        assert text.find("demo: start") < text.find(error), "the ERROR line follows the guest's save:\n" + text
        # The rest of the save attempt: the demo reports its result once its
        # save is over (each sector's write reaches the host as it is sent).
        assert wait_log("demo: card result", 60), log.decode(errors="replace")
        text = log.decode(errors="replace")
        assert text.count(error) == 1, "reported once per failing file:\n" + text
        reply = command(port, {"cmd": "card_buffer_dump", "slot": 0, "offset": 0, "len": CARD, "id": 1})
        assert reply.get("ok"), reply
        guest_card = bytes.fromhex(reply["hex"])
        assert len(guest_card) == CARD
        assert guest_card != blank_card(), "the guest wrote to its card"
        with open(card1, "rb") as f:
            assert f.read() == blank_card(), "the card file is untouched while writes fail"

        # Writable again: the exit flush writes the pending card.
        os.rmdir(blocker)
        os.chmod(cards, 0o755)
        command(port, {"cmd": "quit", "id": 2})
        child.wait(timeout=60)
        t.join(timeout=5)
        text = log.decode(errors="replace")
        assert child.returncode == 0, "exit code %r:\n%s" % (child.returncode, text)
        assert ("kestrovan: memory card 1: saved " + card1 +
                " (the changes that could not be saved before are on disk now)") in text, text
        with open(card1, "rb") as f:
            assert f.read() == guest_card, "the card file holds the guest's card"
    finally:
        if child.poll() is None:
            os.killpg(child.pid, 9)
            child.wait()
        try:
            os.chmod(cards, 0o755)
        except OSError:
            pass
        shutil.rmtree(work, ignore_errors=True)
    print("card write failure: ok")


if __name__ == "__main__":
    main()
