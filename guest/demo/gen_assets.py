#!/usr/bin/env python3
"""Builds the demo's generated assets.

  gen_assets.py OUT_DIR

writes into OUT_DIR:
  tone.adpcm    a looping sine (two periods of 112 samples) as SPU ADPCM
  effect.adpcm  a falling, fading chirp of a quarter second, played once
  DEMO.DAT      the data file the demo reads from the disc at run time

SPU ADPCM: 16-byte blocks of 28 samples; byte 0 = shift | filter << 4,
byte 1 = flags (1 end, 2 repeat, 4 loop start), then 14 bytes of 4-bit
samples, low nibble first. Each block is encoded with the filter and shift
that decode closest to the input, using the decoder's own arithmetic.
Everything is integer arithmetic on fixed inputs, so the output is the same
on every build.
"""
import math
import os
import sys

F0 = [0, 60, 115, 98, 122]
F1 = [0, 0, -52, -55, -60]


def clamp16(v):
    return max(-32768, min(32767, v))


def encode_block(samples, old1, old2, filters):
    best = None
    for f in filters:
        for shift in range(13):
            o1, o2 = old1, old2
            nibbles = []
            err = 0
            for x in samples:
                pred = (o1 * F0[f] + o2 * F1[f] + 32) >> 6
                r = x - pred
                n = int(round(r * (1 << shift) / 4096.0))
                n = max(-8, min(7, n))
                out = clamp16(((n << 12) >> shift) + pred)
                err += (x - out) ** 2
                nibbles.append(n & 15)
                o2, o1 = o1, out
            if best is None or err < best[0]:
                best = (err, f, shift, nibbles, o1, o2)
    _, f, shift, nibbles, o1, o2 = best
    data = bytes(nibbles[i] | nibbles[i + 1] << 4 for i in range(0, 28, 2))
    return bytes([shift | f << 4]) + data, o1, o2


def encode(samples, flags_for, first_filter_zero=()):
    out = bytearray()
    old1 = old2 = 0
    blocks = (len(samples) + 27) // 28
    samples = samples + [0] * (blocks * 28 - len(samples))
    for b in range(blocks):
        filters = [0] if b in first_filter_zero else range(5)
        blk, old1, old2 = encode_block(samples[b * 28:b * 28 + 28], old1, old2, filters)
        out += blk[:1] + bytes([flags_for(b, blocks)]) + blk[1:]
    while len(out) % 64:  # whole DMA blocks of 16 words
        out += bytes(16)
    return bytes(out)


def tone():
    period = 112
    s = [int(round(12288 * math.sin(2 * math.pi * i / period))) for i in range(2 * period)]
    # The loop start decodes without history (filter 0), so every pass
    # through the loop decodes the same samples.
    return encode(s, lambda b, n: 0x04 if b == 0 else (0x03 if b == n - 1 else 0), {0})


def effect():
    n = 11025
    s = []
    phase = 0.0
    for i in range(n):
        t = i / n
        freq = 1800.0 - 1500.0 * t
        phase += 2 * math.pi * freq / 44100.0
        amp = 20000.0 * (1.0 - t) ** 2
        s.append(int(round(amp * math.sin(phase))))
    return encode(s, lambda b, n_: 0x01 if b == n_ - 1 else 0)


def data_file():
    head = b"KESTROVAN DEMO DATA: READ FROM THE DISC AT RUN TIME\n"
    out = bytearray(head + bytes(64 - len(head)))
    x = 0x2545F491
    while len(out) < 7000:  # three sectors and part of a fourth
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out.append(x & 0xFF)
    return bytes(out)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_assets.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "tone.adpcm"), tone())
    write(os.path.join(out, "effect.adpcm"), effect())
    write(os.path.join(out, "DEMO.DAT"), data_file())


if __name__ == "__main__":
    main()
