/* The cards test's result words (shared with the host). The program is run
   twice on one card: the first run finds no save and writes one, the
   second finds it, reads it back and erases it. */
#ifndef KV_TEST_CARDS_EXPECTED_H
#define KV_TEST_CARDS_EXPECTED_H

#define CARDS_FILE "BESKV-TEST01"
#define CARDS_BYTES 8192u
/* Byte i of the save. */
#define CARDS_BYTE(i) ((unsigned char)(((i) * 13 + 0x5A) ^ ((i) >> 7)))

enum {
  CARDS_W_INFO,         /* _card_info(slot 1): 1 */
  CARDS_W_INFO_EVENT,   /* 1: its "done" event came */
  CARDS_W_SECTOR0,      /* read_card_sector(0): 1 */
  CARDS_W_HEADER,       /* its first two bytes, "MC" */
  CARDS_W_NO_CARD,      /* 1: _card_info(slot 2), no card there, gives its timeout event */
  CARDS_W_FOUND,        /* 1 when firstfile found the save (second run) */
  CARDS_W_OPEN,         /* 1: the open (create in the first run) gave a handle */
  CARDS_W_IO,           /* bytes written (first run) or read (second run): CARDS_BYTES */
  CARDS_W_MATCH,        /* 1: read back, the bytes are the save */
  CARDS_W_BAD_LENGTH,   /* a write of 100 bytes: -1 */
  CARDS_W_CLOSE,        /* 1: close gave the handle */
  CARDS_W_MISSING,      /* open of a name not on the card: -1 */
  CARDS_W_CREATE_AGAIN, /* open with O_CREAT of a name that exists: -1 */
  CARDS_W_LISTED,       /* saves firstfile/nextfile list for "bu00:*" at the end */
  CARDS_W_ERASE,        /* erase (second run): 1; first run: 0, not called */
  CARDS_W_COUNT
};

#endif
