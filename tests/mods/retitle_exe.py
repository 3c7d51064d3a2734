"""Copies the demo's PS-X EXE with its Shift-JIS title record replaced.

The record is the four kana after a 00 byte; the copy holds four full-width
letters of the same length in their place, so nothing else moves.
Usage: retitle_exe.py IN.exe OUT.exe
"""
import sys

STOCK = bytes([0x00, 0x83, 0x58, 0x83, 0x5E, 0x81, 0x5B, 0x83, 0x67, 0x00])
# "ＭＯＤＳ"
MODS = bytes([0x00, 0x82, 0x6C, 0x82, 0x6E, 0x82, 0x63, 0x82, 0x72, 0x00])


def main():
    data = open(sys.argv[1], "rb").read()
    if data.count(STOCK) != 1:
        sys.exit("retitle_exe.py: the title record is not found exactly once")
    open(sys.argv[2], "wb").write(data.replace(STOCK, MODS))


main()
