/* Memory cards: 128-byte sectors through the card protocol on the serial
   port (slot 1 on port 0, slot 2 on port 1), the B0 card calls (done at
   once, their event delivered before they return), and the "bu00:" /
   "bu10:" devices over the card's directory: frame 0 of block 0 holds
   "MC", frames 1-15 describe blocks 1-15 (state 0x51 first, 0x52 middle,
   0x53 last, 0xA0 free, 0xA1-0xA3 deleted; the file size at 4, the next
   block at 8, the name at 10, the XOR of bytes 0-126 at 127). A file's
   block n holds card sectors 64 n .. 64 n + 63. */
#include "krom.h"

#pragma GCC optimize("no-tree-loop-distribute-patterns")

#define FRAME 128
#define BLOCK_BYTES 8192
#define BLOCKS 16
#define NAME_MAX_LEN 20
#define EV_CLASS_SW_CARD 0xF4000001u
#define EV_CLASS_HW_CARD 0xF0000011u
#define EV_SPEC_DONE 0x0004
#define EV_SPEC_ERROR 0x8000
#define EV_SPEC_TIMEOUT 0x0100

enum { CARD_OK, CARD_NONE, CARD_BAD };

static u8 s_io[140];
static u8 s_frame[FRAME] __attribute__((aligned(4)));
static struct {
  u32 active, port, next;
  char pattern[NAME_MAX_LEN + 1];
} s_find;

static u32 irq_off(void) {
  u32 sr = cop0_sr();
  cop0_set_sr(sr & ~1u);
  return sr;
}

/* Sends n bytes of s_io (the last without an acknowledge), keeping the
   replies in place; the number of bytes acknowledged. */
static u32 transfer(u32 port, u32 n) {
  int ack = 0;
  u32 acked = 0;
  k_sio_setup();
  k_sio_select(port);
  for (u32 i = 0; i < n; i++) {
    s_io[i] = k_sio_exchange(s_io[i], i + 1 < n, &ack);
    if (i + 1 < n) {
      if (!ack) break;
      acked++;
    }
  }
  k_sio_deselect();
  return acked;
}

static int sector_read(u32 port, u32 sector, u8 *dst) {
  u8 msb = (u8)(sector >> 8), lsb = (u8)sector;
  if (sector >= 1024) return CARD_BAD;
  for (u32 i = 0; i < 140; i++) s_io[i] = 0;
  s_io[0] = 0x81;
  s_io[1] = 'R';
  s_io[4] = msb;
  s_io[5] = lsb;
  u32 sr = irq_off();
  u32 acked = transfer(port, 140);
  cop0_set_sr(sr);
  if (acked == 0) return CARD_NONE;
  if (acked < 139 || s_io[2] != 0x5A || s_io[3] != 0x5D || s_io[8] != msb || s_io[9] != lsb)
    return CARD_BAD;
  u8 sum = msb ^ lsb;
  for (u32 i = 0; i < FRAME; i++) sum ^= s_io[10 + i];
  if (sum != s_io[138] || s_io[139] != 'G') return CARD_BAD;
  for (u32 i = 0; i < FRAME; i++) dst[i] = s_io[10 + i];
  return CARD_OK;
}

static int sector_write(u32 port, u32 sector, const u8 *src) {
  u8 msb = (u8)(sector >> 8), lsb = (u8)sector;
  if (sector >= 1024) return CARD_BAD;
  u8 sum = msb ^ lsb;
  s_io[0] = 0x81;
  s_io[1] = 'W';
  s_io[2] = s_io[3] = 0;
  s_io[4] = msb;
  s_io[5] = lsb;
  for (u32 i = 0; i < FRAME; i++) {
    s_io[6 + i] = src[i];
    sum ^= src[i];
  }
  s_io[134] = sum;
  s_io[135] = s_io[136] = s_io[137] = 0;
  u32 sr = irq_off();
  u32 acked = transfer(port, 138);
  cop0_set_sr(sr);
  if (acked == 0) return CARD_NONE;
  if (acked < 137 || s_io[2] != 0x5A || s_io[3] != 0x5D) return CARD_BAD;
  return s_io[137] == 'G' ? CARD_OK : CARD_BAD;
}

/* ------------------------------------------------------ the B0 calls */

static u32 s_status[2] = {0, 0};

void kr_cards_init(void) { s_status[0] = s_status[1] = 1; }

static u32 finish(u32 port, int r) {
  u32 spec = r == CARD_OK ? EV_SPEC_DONE : r == CARD_NONE ? EV_SPEC_TIMEOUT : EV_SPEC_ERROR;
  s_status[port & 1] = 1;
  k_deliver_event(EV_CLASS_SW_CARD, spec);
  k_deliver_event(EV_CLASS_HW_CARD, spec);
  return 1;
}

/* chan: 0x00 slot 1, 0x10 slot 2 (the pad port number in the high nibble). */
static int port_of(u32 chan) { return chan == 0x00 ? 0 : chan == 0x10 ? 1 : -1; }

u32 k_init_card(u32 pad_enable) {
  (void)pad_enable;
  kr_cards_init();
  return 0;
}
/* _bu_init (A0:70h, also 55h): the cards' file device set up again. */
u32 k_bu_init(void) {
  kr_cards_init();
  return 0;
}
u32 k_start_card(void) { return 1; }
u32 k_stop_card(void) { return 1; }
u32 k_allow_new_card(void) { return 0; }

/* _card_info (B0:4Dh): reads frame 0; its event says whether a card
   answered. */
u32 k_card_info(u32 chan) {
  int p = port_of(chan);
  if (p < 0) return 0;
  int r = sector_read((u32)p, 0, s_frame);
  if (r == CARD_OK && (s_frame[0] != 'M' || s_frame[1] != 'C')) r = CARD_BAD;
  return finish((u32)p, r);
}

/* write_card_sector / read_card_sector (B0:4Eh / 4Fh): 1 when taken (the
   event tells the outcome), 0 for a bad channel, sector or buffer. */
u32 k_card_write_sector(u32 chan, u32 sector, const u8 *src) {
  int p = port_of(chan);
  if (p < 0 || sector >= 1024 || !src) return 0;
  return finish((u32)p, sector_write((u32)p, sector, src));
}
u32 k_card_read_sector(u32 chan, u32 sector, u8 *dst) {
  int p = port_of(chan);
  if (p < 0 || sector >= 1024 || !dst) return 0;
  return finish((u32)p, sector_read((u32)p, sector, dst));
}

/* get_card_status / wait_card_status (B0:5Ch / 5Dh): 1, ready (every card
   call has finished by the time it returns). */
u32 k_card_status(u32 slot) { return s_status[slot & 1]; }
u32 k_card_wait(u32 slot) { return s_status[slot & 1]; }

/* ------------------------------------------------------ the directory */

static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

static int read_dir(u32 port, u32 block, u8 *frame) {
  if (sector_read(port, block, frame) != CARD_OK) return -1;
  u8 x = 0;
  for (u32 i = 0; i < FRAME - 1; i++) x ^= frame[i];
  return x == frame[FRAME - 1] ? 0 : -1;
}

static int write_dir(u32 port, u32 block, u8 *frame) {
  u8 x = 0;
  for (u32 i = 0; i < FRAME - 1; i++) x ^= frame[i];
  frame[FRAME - 1] = x;
  return sector_write(port, block, frame) == CARD_OK ? 0 : -1;
}

static int formatted(u32 port) {
  return sector_read(port, 0, s_frame) == CARD_OK && s_frame[0] == 'M' && s_frame[1] == 'C';
}

static int name_equal(const u8 *frame, const char *name) {
  for (u32 i = 0; i < NAME_MAX_LEN; i++) {
    if (frame[10 + i] != (u8)name[i]) return 0;
    if (!name[i]) return 1;
  }
  return !name[NAME_MAX_LEN];
}

/* The first block of the file called name, or 0. */
static u32 find_file(u32 port, const char *name) {
  for (u32 b = 1; b < BLOCKS; b++)
    if (read_dir(port, b, s_frame) == 0 && s_frame[0] == 0x51 && name_equal(s_frame, name)) return b;
  return 0;
}

/* The n-th block of the chain from first, or 0. */
static u32 chain_block(u32 port, u32 first, u32 n) {
  u32 b = first;
  for (u32 i = 0; i < n && b; i++) {
    if (read_dir(port, b, s_frame)) return 0;
    u32 next = rd_le16(s_frame + 8);
    b = next < BLOCKS - 1 ? next + 1 : 0; /* the link counts from block 1 as 0 */
  }
  return b;
}

static int create(u32 port, const char *name, u32 blocks, u32 *first) {
  u32 list[BLOCKS], n = 0;
  for (u32 b = 1; b < BLOCKS && n < blocks; b++) {
    if (read_dir(port, b, s_frame)) continue;
    if ((s_frame[0] & 0xF0) == 0xA0) list[n++] = b;
  }
  if (n < blocks) return -1;
  for (u32 i = 0; i < n; i++) {
    for (u32 k = 0; k < FRAME; k++) s_frame[k] = 0;
    s_frame[0] = i == 0 ? 0x51 : i + 1 == n ? 0x53 : 0x52;
    if (n == 1) s_frame[0] = 0x51;
    u32 size = i == 0 ? blocks * BLOCK_BYTES : 0;
    s_frame[4] = (u8)size;
    s_frame[5] = (u8)(size >> 8);
    s_frame[6] = (u8)(size >> 16);
    u32 next = i + 1 < n ? list[i + 1] - 1 : 0xFFFF;
    s_frame[8] = (u8)next;
    s_frame[9] = (u8)(next >> 8);
    if (i == 0)
      for (u32 k = 0; k < NAME_MAX_LEN && name[k]; k++) s_frame[10 + k] = (u8)name[k];
    if (write_dir(port, list[i], s_frame)) return -1;
  }
  *first = list[0];
  return 0;
}

static int valid_name(const char *name) {
  u32 n = 0;
  while (name[n]) {
    if (name[n] == '\\' || name[n] == '/' || name[n] == '*' || name[n] == '?') return 0;
    n++;
  }
  return n > 0 && n <= NAME_MAX_LEN;
}

int kr_card_open(kr_file *f, u32 port, const char *name, u32 mode) {
  if (!valid_name(name) || !formatted(port)) return -1;
  u32 first = find_file(port, name);
  if (mode & KR_O_CREAT) {
    u32 blocks = mode >> 16;
    if (first || blocks == 0 || blocks > BLOCKS - 1) return -1;
    if (create(port, name, blocks, &first)) return -1;
  }
  if (!first) return -1;
  if (read_dir(port, first, s_frame)) return -1;
  f->dev = KR_DEV_CARD;
  f->port = port;
  f->lba = first;
  f->size = rd_le32(s_frame + 4) & 0xFFFFFF;
  f->pos = 0;
  f->mode = mode;
  return 0;
}

/* Reads or writes whole sectors from the position; the bytes moved, -1
   for a length or position that is not a multiple of 128 or a card that
   fails. */
static s32 card_io(kr_file *f, u8 *buf, u32 len, int write) {
  if ((len % FRAME) || (f->pos % FRAME)) return -1;
  if (write && !(f->mode & KR_O_WRITE)) return -1;
  if (!write && !(f->mode & KR_O_READ) && (f->mode & KR_O_WRITE)) return -1;
  if (f->pos >= f->size) return 0;
  if (len > f->size - f->pos) len = f->size - f->pos;
  u32 done = 0, block = 0, block_n = 0xFFFFFFFF;
  while (done < len) {
    u32 pos = f->pos + done;
    u32 n = pos / BLOCK_BYTES;
    if (n != block_n) {
      block = chain_block(f->port, f->lba, n);
      block_n = n;
      if (!block) return -1;
    }
    u32 sector = block * 64 + (pos % BLOCK_BYTES) / FRAME;
    int r = write ? sector_write(f->port, sector, buf + done) : sector_read(f->port, sector, buf + done);
    if (r != CARD_OK) return -1;
    done += FRAME;
  }
  f->pos += done;
  finish(f->port, CARD_OK);
  return (s32)done;
}

s32 kr_card_read(kr_file *f, u8 *dst, u32 len) { return card_io(f, dst, len, 0); }
s32 kr_card_write(kr_file *f, const u8 *src, u32 len) { return card_io(f, (u8 *)src, len, 1); }
void kr_card_close(kr_file *f) { (void)f; }

static int pattern_matches(const char *pat, const u8 *name) {
  u32 i = 0;
  for (; pat[i]; i++) {
    if (pat[i] == '*') return 1;
    if (i >= NAME_MAX_LEN || !name[i]) return 0;
    if (pat[i] != '?' && upper(pat[i]) != upper(name[i])) return 0;
  }
  return i >= NAME_MAX_LEN || !name[i];
}

kr_dirent *kr_card_nextfile(kr_dirent *d) {
  for (u32 b = s_find.next; b < BLOCKS; b++) {
    if (read_dir(s_find.port, b, s_frame) || s_frame[0] != 0x51) continue;
    if (!pattern_matches(s_find.pattern, s_frame + 10)) continue;
    s_find.next = b + 1;
    u32 i = 0;
    for (; i < NAME_MAX_LEN - 1 && s_frame[10 + i]; i++) d->name[i] = (char)s_frame[10 + i];
    d->name[i] = 0;
    d->attr = 0x50;
    d->size = (s32)(rd_le32(s_frame + 4) & 0xFFFFFF);
    d->next = 0;
    d->head = (s32)b;
    for (i = 0; i < 4; i++) d->system[i] = 0;
    return d;
  }
  s_find.active = 0;
  return 0;
}

kr_dirent *kr_card_firstfile(u32 port, const char *pattern, kr_dirent *d) {
  s_find.active = 0;
  if (!formatted(port)) return 0;
  u32 n = 0;
  while (pattern[n] && n < NAME_MAX_LEN) {
    s_find.pattern[n] = pattern[n];
    n++;
  }
  s_find.pattern[n] = 0;
  s_find.active = 1;
  s_find.port = port;
  s_find.next = 1;
  return kr_card_nextfile(d);
}

int kr_card_search_active(void) { return (int)s_find.active; }

/* erase (B0:45h): the file's blocks marked deleted; 1, or 0 when there is
   no such file. */
s32 k_erase(const char *name) {
  u32 port;
  if (!name) return 0;
  if ((name[0] == 'b' || name[0] == 'B') && (name[1] == 'u' || name[1] == 'U') && name[3] == '0' &&
      name[4] == ':' && (name[2] == '0' || name[2] == '1'))
    port = (u32)(name[2] - '0');
  else
    return 0;
  name += 5;
  if (!valid_name(name) || !formatted(port)) return 0;
  u32 b = find_file(port, name);
  if (!b) return 0;
  for (u32 i = 0; b && i < BLOCKS; i++) {
    if (read_dir(port, b, s_frame)) return 0;
    u32 next = rd_le16(s_frame + 8);
    s_frame[0] = (u8)(0xA0 | (s_frame[0] & 0x0F));
    if (write_dir(port, b, s_frame)) return 0;
    b = next < BLOCKS - 1 ? next + 1 : 0;
  }
  return 1;
}
