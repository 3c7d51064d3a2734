#!/bin/sh
# Writes the shard-file fuzz seeds into $1: one shard with a read and a write
# span of 4 bytes, one with no spans, and two damaged ones: 2^62 cycles, and a
# span running from the end of RAM into the scratchpad.
set -eu
out=$1
mkdir -p "$out"
w32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
regs() { i=0; while [ $i -lt 19 ]; do w32 $i; i=$((i + 1)); done; }
{
  printf 'PDS1'; w32 2147557376; w32 1000; w32 0; w32 1; w32 1; w32 4; w32 4
  w32 1; w32 0; w32 0; w32 0; regs
  w32 1048576; w32 4; printf '\021\042\063\104'
  w32 1048592; w32 4; printf '\015\360\376\312'
} > "$out/one_call.dss"
{
  printf 'PDS1'; w32 2147557376; w32 0; w32 0; w32 0; w32 0; w32 0; w32 0
  w32 0; w32 0; w32 0; w32 0; regs
} > "$out/empty.dss"
{
  printf 'PDS1'; w32 2147557376; w32 0; w32 1073741824; w32 0; w32 0; w32 0; w32 0
  w32 0; w32 0; w32 0; w32 0; regs
} > "$out/long_call.dss"
{
  printf 'PDS1'; w32 2147557376; w32 1000; w32 0; w32 1; w32 0; w32 8; w32 0
  w32 0; w32 0; w32 0; w32 0; regs
  w32 2097148; w32 8; printf '\001\002\003\004\005\006\007\010'
} > "$out/ram_end_span.dss"
