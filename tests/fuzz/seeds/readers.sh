#!/bin/sh
# Writes the seeds that hold raw bytes for the reader fuzz targets into
# $1/<target>/. $2, when given, is the demo game's build folder: the first
# sectors of its disc seed the ISO 9660 and disc image targets, and its
# executable the PS-X EXE target.
set -eu
out=$1
demo=${2:-}
disc=$demo/demo_disc.bin
for t in device_snapshot ps1_exe memcard bios_ident png_writer iso9660 disc_image; do mkdir -p "$out/$t"; done
# Device sections: each device's own section, unchanged (overlay, bit 3) and
# as zeros of a plausible size.
for d in 0 1 2 3 4 5; do
  printf "\\$(printf '%03o' $((8 + d)))" > "$out/device_snapshot/own_$d"
  { printf "\\$(printf '%03o' $d)"; head -c 48 /dev/zero; } > "$out/device_snapshot/zeros_$d"
done
# A PS-X EXE: the header ("PS-X EXE", pc0, gp0, t_addr, t_size) and one page.
{
  printf 'PS-X EXE'; head -c 8 /dev/zero
  printf '\000\000\001\200\000\000\000\000\000\000\001\200\000\010\000\000'
  head -c 2016 /dev/zero; head -c 2048 /dev/zero
} > "$out/ps1_exe/minimal.exe"
# A formatted memory card: "MC" header frame, then empty directory frames.
{ printf 'MC'; head -c 131070 /dev/zero; } > "$out/memcard/formatted.mcd"
printf 'MC' > "$out/memcard/short.mcd"
head -c 524288 /dev/zero > "$out/bios_ident/zeros.bin"
printf '\003\002\377\000\000\000\377\000' > "$out/png_writer/small"
printf '\077\077\001\002\003' > "$out/png_writer/large"
if [ -n "$demo" ] && [ -s "$demo/demo.exe" ]; then cp "$demo/demo.exe" "$out/ps1_exe/demo.exe"; fi
if [ -n "$demo" ] && [ -s "$disc" ]; then
  head -c $((2352 * 40)) "$disc" > "$out/iso9660/demo_head.bin"
  { printf '\000'; head -c $((2352 * 40)) "$disc"; } > "$out/disc_image/demo_head.bin"
fi
