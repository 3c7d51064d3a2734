/* Files test: open, read (in chunks of awkward sizes), lseek and close of
   a 300 KiB file on the disc, the error answers, a file in a directory,
   firstfile/nextfile, and the CD calls of the A0 table. expected.h lists
   the words. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "expected.h"

static u8 s_big[FILES_BIG_SIZE + 64] __attribute__((aligned(4)));
static u8 s_small[256];
static u32 s_sectors[1024];

static u32 word_at(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

int main(void) {
  res_begin(RESULT_ID('F', 'I', 'L', 'E'));
  printf("test files: start\n");
  s32 fd = open("cdrom:\\BIG.BIN;1", O_RDONLY);
  res_put((u32)fd);
  /* Chunks that start and end inside sectors, whole sectors, and a read
     into a buffer that is not word-aligned. */
  static const u32 chunks[] = {1, 2047, 2048, 4099, 100000, 3, 65536 + 5};
  u32 total = 0;
  for (u32 i = 0; i < sizeof chunks / sizeof chunks[0]; i++) {
    s32 n = read(fd, s_big + total, chunks[i]);
    if (n > 0) total += (u32)n;
  }
  s32 n;
  while ((n = read(fd, s_big + total, 50000)) > 0) total += (u32)n;
  res_put(total);
  res_put((u32)s_big);
  res_put((u32)read(fd, s_small, 10));

  u8 tmp[100];
  res_put((u32)lseek(fd, 12345, SEEK_SET));
  read(fd, tmp, 100);
  res_put(word_at(tmp));
  res_put((u32)lseek(fd, -50, SEEK_CUR));
  read(fd, tmp, 4);
  res_put(word_at(tmp));
  res_put((u32)lseek(fd, -3, SEEK_END));
  res_put((u32)read(fd, tmp, 10));
  res_put((u32)lseek(fd, -1, SEEK_SET));
  res_put((u32)close(fd));
  res_put((u32)close(fd));
  res_put((u32)read(fd, tmp, 4));
  res_put((u32)open("cdrom:\\MISSING.BIN;1", O_RDONLY));
  res_put((u32)open("cdrom:\\BIG.BIN;1", O_WRONLY));

  fd = open("cdrom:\\data\\small.txt", O_RDONLY);
  n = read(fd, s_small, sizeof s_small);
  close(fd);
  res_put((u32)n);
  res_put(n == (s32)strlen(FILES_SMALL_TEXT) && memcmp(s_small, FILES_SMALL_TEXT, (size_t)n) == 0);

  struct DIRENTRY d;
  u32 entries = 0, big = 0;
  for (struct DIRENTRY *e = firstfile("cdrom:\\*", &d); e; e = nextfile(e)) {
    entries++;
    if (strncmp(e->name, "BIG.BIN", 7) == 0 && e->size == (s32)FILES_BIG_SIZE) big = 1;
  }
  res_put(entries);
  res_put(big);
  entries = 0;
  for (struct DIRENTRY *e = firstfile("cdrom:\\B??.*", &d); e; e = nextfile(e)) entries++;
  res_put(entries);

  s32 lbn = CdGetLbn("\\BIG.BIN;1");
  res_put((u32)lbn);
  res_put((u32)CdReadSector(2, lbn, s_sectors));
  res_put(memcmp(s_sectors, s_big, 4096) == 0);
  res_put((u32)CdGetLbn("\\NOPE.BIN;1"));
  res_put(CdGetStatus() != -1);

  printf("test files: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
