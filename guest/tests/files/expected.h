/* The files test's result words and its data file (shared with the host). */
#ifndef KV_TEST_FILES_EXPECTED_H
#define KV_TEST_FILES_EXPECTED_H

#define FILES_BIG_SIZE 307200u
/* Byte i of BIG.BIN. */
#define FILES_BIG_BYTE(i) ((unsigned char)((((i) * 7) ^ ((i) >> 8) ^ ((i) >> 16)) & 0xFF))
#define FILES_SMALL_TEXT "A small text file in a directory.\n"

enum {
  FILES_W_OPEN,          /* open of BIG.BIN: a handle of 2 or more */
  FILES_W_READ_TOTAL,    /* bytes the chunked reads gave: FILES_BIG_SIZE */
  FILES_W_BUFFER,        /* where they went (the host compares it with the file) */
  FILES_W_READ_AT_END,   /* a read at the end: 0 */
  FILES_W_SEEK_SET,      /* lseek(12345, start): 12345 */
  FILES_W_SEEK_READ,     /* the 100 bytes there, 4 to a word: the first word */
  FILES_W_SEEK_CUR,      /* lseek(-50, position): 12395 */
  FILES_W_SEEK_CUR_READ, /* the word read there */
  FILES_W_SEEK_END,      /* lseek(-3, end): FILES_BIG_SIZE - 3 */
  FILES_W_SEEK_END_READ, /* read of 10 there: 3 */
  FILES_W_SEEK_BAD,      /* lseek(-1, start): -1 */
  FILES_W_CLOSE,         /* close: the handle */
  FILES_W_CLOSE_AGAIN,   /* close of a closed handle: -1 */
  FILES_W_READ_CLOSED,   /* read of a closed handle: -1 */
  FILES_W_MISSING,       /* open of a name not on the disc: -1 */
  FILES_W_WRITE_MODE,    /* open of BIG.BIN for writing: -1 */
  FILES_W_SUBDIR_READ,   /* bytes read from DATA\\SMALL.TXT, any case, no version */
  FILES_W_SUBDIR_MATCH,  /* 1: they are FILES_SMALL_TEXT */
  FILES_W_FIRSTFILE,     /* entries firstfile/nextfile list for "cdrom:\\*" */
  FILES_W_FIND_BIG,      /* 1: one of them is BIG.BIN with its size */
  FILES_W_FIND_PATTERN,  /* entries for "cdrom:\\B??.*": 1 */
  FILES_W_LBN,           /* CdGetLbn of BIG.BIN: its first sector */
  FILES_W_READ_SECTOR,   /* CdReadSector(2 sectors there): 2 */
  FILES_W_SECTOR_MATCH,  /* 1: they are the file's first 4096 bytes */
  FILES_W_LBN_MISSING,   /* CdGetLbn of a missing name: -1 */
  FILES_W_STATUS,        /* CdGetStatus: not -1 (1) */
  FILES_W_COUNT
};

#endif
