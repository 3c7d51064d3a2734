/* The demo's save on the memory card in slot 1: one block with the
   standard header frame, an icon frame and a data frame, named in the
   card's directory frame. Loading finds it (or a free block), the save
   counter goes up by one, and the block is written and read back. */
#ifndef DEMO_SAVE_H
#define DEMO_SAVE_H

#include "../lib/types.h"

#define SAVE_NAME "BAKV-00001DEMO"
#define SAVE_MAGIC 0x5344564Bu /* "KVDS" */

/* Saves with the Shift-JIS record `title` (00 or FF FF ended) as the card's
   title and fills the card fields of the status block. */
void save_run(const u8 *title);

#endif
