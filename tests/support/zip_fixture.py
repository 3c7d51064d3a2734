#!/usr/bin/env python3
"""Writes a ZIP archive for the package installer's tests.

Usage: zip_fixture.py OUT.zip SPEC.json [OUT.zip SPEC.json ...]

Every pair is one archive: a test that needs several makes them all with
one interpreter start.

SPEC is {"entries": [...], "oracle": DIR (optional)}. Each entry has a
"name" and optionally "hex" (the content, in hex), "zeros" (that many zero
bytes instead), "method" ("stored", "deflated" or "bzip2"), "level", "mode" (a Unix
st_mode stored in the external attributes) and "patch", changes made to its
central-directory record afterwards: "crc" (flip the low bit), "size" (the
uncompressed size), "flags" (bits to set), "empty_name" (name length 0, the
name bytes counted as extra field instead).

With "oracle", DIR/<i>.raw receives entry i's stored (compressed) bytes and
DIR/<i>.out what zipfile reads back for it, for every file entry.
"""
import json
import os
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def content(e):
    if "zeros" in e:
        return bytes(e["zeros"])
    return bytes.fromhex(e.get("hex", ""))


def write(out, spec_path):
    with open(spec_path) as f:
        spec = json.load(f)
    entries = spec["entries"]
    with zipfile.ZipFile(out, "w") as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[e.get("method", "deflated")]
            if "mode" in e:
                info.create_system = 3
                info.external_attr = e["mode"] << 16
            z.writestr(info, content(e), compresslevel=e.get("level"))

    if "oracle" in spec:
        os.makedirs(spec["oracle"], exist_ok=True)
        with zipfile.ZipFile(out) as z, open(out, "rb") as raw:
            data = raw.read()
            for i, info in enumerate(z.infolist()):
                if info.is_dir():
                    continue
                at = info.header_offset
                n, m = struct.unpack_from("<HH", data, at + 26)
                start = at + 30 + n + m
                with open(os.path.join(spec["oracle"], "%d.raw" % i), "wb") as f:
                    f.write(data[start:start + info.compress_size])
                with open(os.path.join(spec["oracle"], "%d.out" % i), "wb") as f:
                    f.write(z.read(info))

    data = bytearray(open(out, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    at = struct.unpack_from("<I", data, end + 16)[0]
    for e in entries:
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        patch = e.get("patch", {})
        if patch.get("crc"):
            data[at + 16] ^= 1
        if "size" in patch:
            struct.pack_into("<I", data, at + 24, patch["size"])
        if "flags" in patch:
            struct.pack_into("<H", data, at + 8, struct.unpack_from("<H", data, at + 8)[0] | patch["flags"])
        if patch.get("empty_name"):
            struct.pack_into("<HH", data, at + 28, 0, m + n)
        at += 46 + n + m + k
    with open(out, "wb") as f:
        f.write(data)


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit("usage: zip_fixture.py OUT.zip SPEC.json [OUT.zip SPEC.json ...]")
    for i in range(0, len(args), 2):
        write(args[i], args[i + 1])


if __name__ == "__main__":
    main()
