#!/bin/sh
# Writes the seeds that hold raw bytes for the reader fuzz targets into
# $1/<target>/. $2, when given, is the demo game's build folder: the first
# sectors of its disc seed the ISO 9660 and disc image targets, and its
# executable the PS-X EXE target.
set -eu
out=$1
demo=${2:-}
disc=$demo/demo_disc.bin
for t in device_snapshot ps1_exe memcard bios_ident png_writer iso9660 disc_image bezel; do mkdir -p "$out/$t"; done
# Device sections: each device's own section, unchanged (overlay, bit 3) and
# as zeros of a plausible size. The first byte picks device d as its value
# modulo 6: with bit 3 set that is 8 + (d + 4) % 6.
overlay_byte() { printf "\\$(printf '%03o' $((8 + ($1 + 4) % 6)))"; }
for d in 0 1 2 3 4 5; do
  overlay_byte $d > "$out/device_snapshot/own_$d"
  { printf "\\$(printf '%03o' $d)"; head -c 48 /dev/zero; } > "$out/device_snapshot/zeros_$d"
done
# Counters the SPU mix and the DMA controller's list walk add to, laid over
# their own sections (overlay: each byte is XORed onto what the device
# wrote, zero for these fields after a reset): values about to overflow,
# and the largest ones the devices keep, with what makes the mix step them
# (the SPU on with reverb, a voice playing, volumes in sweep mode).
# row NAME DEVICE SIZE, then field OFFSET BYTES (printf escapes) per field.
row() { f="$out/device_snapshot/$1"; overlay_byte "$2" > "$f"; head -c "$3" /dev/zero >> "$f"; }
field() { printf "$2" | dd of="$f" bs=1 seek=$((1 + $1)) conv=notrunc status=none; }
spu_row() { row "$1" 5 3120; field 426 '\200\300'; field 512 '\001'; }
spu_row spu_envelope_counter; field $((512 + 89)) '\377\377\377\177'
spu_row spu_envelope_counter_most; field $((512 + 89)) '\377\177\000\000'
spu_row spu_voice_sweep_counter; field 0 '\000\200'; field $((512 + 96)) '\377\377\377\177'
spu_row spu_main_sweep_counter; field 384 '\000\200'; field 3110 '\377\377\377\177'
spu_row spu_noise_timer; field 3079 '\000\000\000\200'
spu_row spu_reverb_hold; field 3087 '\001'; field 3088 '\377\377\377\177'
spu_row spu_reverb_output; field 3087 '\001'; field 3096 '\377\377\377\177'
# An active walk (flag and phase 1) at the controller's node limit with its
# ordering-table rank at the top, on channel 2 busy in linked-list mode and
# enabled in DPCR.
row dma_walk_rank 1 249; field 32 '\001\004\000\001'; field 84 '\000\010\000\000'
field 146 '\001\001'; field 174 '\000\000\004\000'; field 182 '\377\377\377\177'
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
# Bezel artwork: a grey-with-alpha PNG and a 16-bit RGB one.
printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\002\000\000\000\001\010\004\000\000\000\136\053\267\001\000\000\000\015\111\104\101\124\170\234\143\020\150\120\370\017\000\003\004\001\260\366\321\314\261\000\000\000\000\111\105\116\104\256\102\140\202' > "$out/bezel/grey_alpha.png"
printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\001\000\000\000\001\020\002\000\000\000\300\347\217\235\000\000\000\017\111\104\101\124\170\234\143\020\062\011\253\230\265\007\000\006\047\002\153\016\336\325\172\000\000\000\000\111\105\116\104\256\102\140\202' > "$out/bezel/rgb16.png"
# A 3x2 RGB PNG, and the same with an IDAT length of 0x7FFFF90D, which must be
# refused before anything is reserved for it.
printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\003\000\000\000\002\010\002\000\000\000\022\026\361\115\000\000\000\020\111\104\101\124\170\234\143\370\317\300\000\101\014\160\026\000\101\322\005\373\207\360\271\110\000\000\000\000\111\105\116\104\256\102\140\202' > "$out/bezel/three_by_two.png"
printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\003\000\000\000\002\010\002\000\000\000\022\026\361\115\177\377\371\015\111\104\101\124\170\234\143\370\317\300\000\101\014\160\026\000\101\322\005\373\207\360\271\110\000\000\000\000\111\105\116\104\256\102\140\202' > "$out/bezel/idat_2gib.png"
if [ -n "$demo" ] && [ -s "$demo/demo.exe" ]; then cp "$demo/demo.exe" "$out/ps1_exe/demo.exe"; fi
if [ -n "$demo" ] && [ -s "$disc" ]; then
  head -c $((2352 * 40)) "$disc" > "$out/iso9660/demo_head.bin"
  { printf '\000'; head -c $((2352 * 40)) "$disc"; } > "$out/disc_image/demo_head.bin"
fi
