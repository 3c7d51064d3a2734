#!/bin/sh
# Writes the archive fuzz seeds into $1: ZIP archives made by python3's
# zipfile (a package with stored, fixed-code and dynamic-code entries, and
# one whose entry climbs out), and raw DEFLATE streams for the inflater
# behind a four-byte expected size.
set -eu
out=$1
mkdir -p "$out/archive" "$out/inflate"
python3 - "$out" <<'PY'
import struct, sys, zipfile, zlib
out = sys.argv[1]
manifest = ('format_version = 5\nid = "seed"\nversion = "1.0.0"\nname = "Seed"\n'
            '[[target]]\ngame_id = "G"\n')
text = b"the quick brown fox jumps over the lazy dog " * 40
with zipfile.ZipFile(out + "/archive/package.zip", "w") as z:
    z.writestr("manifest.toml", manifest)
    z.writestr(zipfile.ZipInfo("dir/"), b"")
    z.writestr("dir/stored.bin", b"stored bytes", compress_type=zipfile.ZIP_STORED)
    z.writestr("dir/fixed.txt", b"abc", compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("dir/dynamic.txt", text, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
with zipfile.ZipFile(out + "/archive/climbs.zip", "w") as z:
    z.writestr("manifest.toml", manifest)
    z.writestr("../x", b"x")
for level in (0, 1, 9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    stream = c.compress(text) + c.flush()
    with open(out + "/inflate/level%d" % level, "wb") as f:
        f.write(struct.pack("<I", len(text)) + stream)
PY
