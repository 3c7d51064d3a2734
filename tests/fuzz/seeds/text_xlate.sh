#!/bin/sh
# Writes the translation-table fuzz seeds into $1. The first byte of each
# seed picks the target (even: table file, odd: one record in guest RAM).
set -eu
out=$1
here=$(dirname "$0")
mkdir -p "$out"
# A table file with every section.
{ printf '\000'; cat "$here/text_xlate_tables.toml"; } > "$out/tables.toml"
# A Shift-JIS record at RAM 0 ending in a zero byte, and one ending in FFFF.
printf '\000\000\000\000\203^\203C\000' > "$out/record_bin"
printf '\001\203^\203C\377\377' > "$out/record_ffff"
# UTF-8 text of one, two, three and four bytes a character.
printf '\003A\303\251\357\274\201\360\237\230\200\n' > "$out/utf8"
