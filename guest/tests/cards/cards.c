/* Memory card test: the card calls (_card_info, read_card_sector and their
   events), then a save through "bu00:": the first run creates it and
   writes it, the second reads it back and erases it. expected.h lists the
   words. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "expected.h"

/* Runs the card calls in a fixed order and puts each outcome in the result block, polling kernel
   events for completion. Whether firstfile finds the save picks the create or the read-back path.
   Both paths put five words, so the later words keep their indexes. */
#define POLLS 100000u

static u8 s_data[CARDS_BYTES], s_back[CARDS_BYTES];
static u8 s_sector[128];

/* Polls a bounded number of times, so an event that never comes yields 0 instead of a hang. */
static u32 event_came(u32 ev) {
  for (u32 i = 0; i < POLLS; i++)
    if (TestEvent(ev)) return 1;
  return 0;
}

int main(void) {
  res_begin(RESULT_ID('C', 'A', 'R', 'D'));
  printf("test cards: start\n");
  /* The i >> 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0x5A, byte 256 is
     0x58. */
  for (u32 i = 0; i < CARDS_BYTES; i++) s_data[i] = CARDS_BYTE(i);
  u32 done = OpenEvent(EV_CLASS_SW_CARD, EV_SPEC_IOE, EV_MODE_READY, 0);
  u32 timeout = OpenEvent(EV_CLASS_SW_CARD, EV_SPEC_TIMEOUT, EV_MODE_READY, 0);
  EnableEvent(done);
  EnableEvent(timeout);
  InitCard(1);
  StartCard();

  res_put(_card_info(0x00));
  res_put(event_came(done));
  res_put(_card_read(0x00, 0, s_sector));
  /* Wait for the read to finish before looking at the buffer. */
  event_came(done);
  /* Low byte first: "MC" gives 0x434D. */
  res_put(s_sector[0] | s_sector[1] << 8);
  _card_info(0x10);
  res_put(event_came(timeout));

  struct DIRENTRY d;
  struct DIRENTRY *e = firstfile("bu00:" CARDS_FILE, &d);
  u32 found = e != 0;
  res_put(found);
  if (!found) {
    s32 fd = open("bu00:" CARDS_FILE, O_CREAT | O_BLOCKS(1));
    if (fd >= 0) close(fd);
    fd = open("bu00:" CARDS_FILE, O_WRONLY);
    res_put(fd >= 0);
    res_put((u32)write(fd, s_data, CARDS_BYTES));
    close(fd);
    fd = open("bu00:" CARDS_FILE, O_RDONLY);
    read(fd, s_back, CARDS_BYTES);
    res_put(memcmp(s_back, s_data, CARDS_BYTES) == 0);
    res_put((u32)write(fd, s_data, 100));
    res_put(close(fd) == fd);
  } else {
    s32 fd = open("bu00:" CARDS_FILE, O_RDONLY);
    res_put(fd >= 0);
    res_put((u32)read(fd, s_back, CARDS_BYTES));
    res_put(memcmp(s_back, s_data, CARDS_BYTES) == 0);
    res_put((u32)write(fd, s_data, 100));
    res_put(close(fd) == fd);
  }
  res_put((u32)open("bu00:NO-SUCH-SAVE", O_RDONLY));
  res_put((u32)open("bu00:" CARDS_FILE, O_CREAT | O_BLOCKS(1)));
  /* Erased only after the create-again check, which needs the name to exist, and before the
     listing, which therefore shows the card without it. */
  u32 erased = found ? (u32)erase("bu00:" CARDS_FILE) : 0;
  u32 listed = 0;
  for (e = firstfile("bu00:*", &d); e; e = nextfile(e)) listed++;
  res_put(listed);
  res_put(erased);

  printf("test cards: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
