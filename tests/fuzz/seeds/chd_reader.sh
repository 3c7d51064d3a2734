#!/bin/sh
# Writes the CHD reader's fuzz seeds into $1: the cue sheet $2 made into CHDs
# by chdman (mame-tools) with several codec choices, when chdman is present.
set -eu
out=$1
cue=$2
mkdir -p "$out"
command -v chdman >/dev/null 2>&1 || exit 0
for codecs in none cdlz,cdzl,cdfl cdzl flac; do
  name=$(echo "$codecs" | tr ',' '_')
  [ -s "$out/$name.chd" ] && continue
  chdman createcd -f -c "$codecs" -i "$cue" -o "$out/$name.chd" >/dev/null 2>&1 || rm -f "$out/$name.chd"
done
# A header alone, cut short.
printf 'MComprHD\000\000\000\174\000\000\000\005' > "$out/header_only.chd"
