/* The wide 2D background test's layout, shared by the program and its
   end-to-end test: one tile layer streamed as 16-pixel columns into a
   64-column ring from a tile map four 256-pixel blocks wide and two high. */
#ifndef KV_WIDE_BG2D_H
#define KV_WIDE_BG2D_H

#define BG_RING_COLS 64
#define BG_NATIVE_COLS 21 /* columns streamed for the 320-pixel screen */
#define BG_ROWS 18        /* ring rows streamed: one above the screen */
#define BG_MAP_W 4        /* blocks */
#define BG_MAP_H 2
#define BG_BLOCKS (BG_MAP_W * BG_MAP_H)
#define BG_SCROLL_Y 16
#define BG_SCROLL_X0 200
#define BG_SCROLL_DX 2
#define BG_SCROLL_X1 600

/* Tile entry of block b at cell (r, c): stripes of four cells whose colour
   depends on the block, so a misplaced column shows. Entry 0 is empty. */
#define BG_TILE(b, r, c) ((unsigned)((((b) * 3 + ((r) >> 2) + ((c) >> 2)) % 6) + 1))
/* Block at (block row, block column). */
#define BG_BLOCK_AT(row, col) ((row) * BG_MAP_W + (col))

/* Status words at the start of the result block. */
#define BG_ST_FRAMES 0
#define BG_ST_SCROLL_X 1
#define BG_ST_DRAWN 2 /* columns drawn in the last frame */
#define BG_ST_N 3

#endif
