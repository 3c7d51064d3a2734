/* Files: open, lseek, read, write, close, ioctl on "cdrom:" (read-only,
   ISO 9660 through the boot loader's CD-ROM driver) and on the memory
   cards (cards.c), firstfile/nextfile, the CD calls of the A0 table, and
   loading and starting a PS-X EXE. The CD is driven with interrupts off,
   as the boot loader drives it. */
#include "../rom/cdrom.h"
#include "../rom/exe.h"
#include "../rom/iso9660.h"
#include "krom.h"

#pragma GCC optimize("no-tree-loop-distribute-patterns")

u8 kr_sector[ISO_SECTOR] __attribute__((aligned(4)));
static u32 s_cached_lba; /* the sector kr_sector holds, plus one (0: none) */
static iso_volume s_vol;
static u32 s_mounted;
static u32 s_search_dev; /* the device of the last firstfile */
static kr_file s_files[KR_FILES];

/* The current search of firstfile/nextfile on the CD. */
static struct {
  u32 active;
  u32 lba, size, cursor;
  char pattern[ISO_MAX_NAME + 1];
} s_find;

static u32 irq_off(void) {
  u32 sr = cop0_sr();
  cop0_set_sr(sr & ~1u);
  return sr;
}
static void irq_restore(u32 sr) { cop0_set_sr(sr); }

static int read_sector(void *ctx, u32 lba, u8 *buf) {
  (void)ctx;
  if (buf == kr_sector && lba + 1 == s_cached_lba) return 0;
  s_cached_lba = 0;
  int r = cd_read(lba, 1, buf, ISO_SECTOR);
  if (!r && buf == kr_sector) s_cached_lba = lba + 1;
  return r;
}

static int mount(void) {
  if (s_mounted) return ISO_OK;
  s_cached_lba = 0;
  int r = iso_mount(&s_vol, read_sector, 0, kr_sector);
  if (r) {
    /* A drive left in another state: set it up again once. */
    if (cd_init()) return r;
    r = iso_mount(&s_vol, read_sector, 0, kr_sector);
  }
  s_mounted = r == ISO_OK;
  return r;
}

static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

/* The device a name starts with: 1 "cdrom:", 2 "bu00:", 3 "bu10:" (the
   rest at *rest), 0 none. */
static int device_of(const char *name, const char **rest) {
  static const char *const devs[] = {"cdrom:", "bu00:", "bu10:"};
  if (!name) return 0;
  for (u32 d = 0; d < 3; d++) {
    const char *p = devs[d];
    u32 i = 0;
    while (p[i] && upper(name[i]) == upper(p[i])) i++;
    if (!p[i]) {
      *rest = name + i;
      return (int)d + 1;
    }
  }
  return 0;
}

kr_file *kr_file_of(s32 fd) {
  if (fd < KR_FIRST_FD || fd >= KR_FILES) return 0;
  kr_file *f = &s_files[fd];
  return f->dev ? f : 0;
}

static s32 cd_open(const char *path, u32 mode) {
  if (mode & (KR_O_WRITE | KR_O_CREAT)) return -1;
  s32 fd = KR_FIRST_FD;
  while (fd < KR_FILES && s_files[fd].dev) fd++;
  if (fd == KR_FILES) return -1;
  u32 sr = irq_off();
  iso_entry e;
  int r = mount();
  if (!r) r = iso_find(&s_vol, path, &e);
  if (r == ISO_ERR_READ) s_mounted = 0;
  irq_restore(sr);
  if (r || e.is_dir) return -1;
  kr_file *f = &s_files[fd];
  f->dev = KR_DEV_CDROM;
  f->lba = e.lba;
  f->size = e.size;
  f->pos = 0;
  f->mode = mode;
  return fd;
}

/* open (B0:32h): a file on "cdrom:" (read only) or a memory card; -1 when
   it cannot be opened. */
s32 k_open(const char *name, u32 mode) {
  const char *rest;
  int dev = device_of(name, &rest);
  if (dev == 1) return cd_open(name, mode);
  if (dev == 2 || dev == 3) {
    s32 fd = KR_FIRST_FD;
    while (fd < KR_FILES && s_files[fd].dev) fd++;
    if (fd == KR_FILES) return -1;
    if (kr_card_open(&s_files[fd], (u32)(dev - 2), rest, mode)) return -1;
    return fd;
  }
  return -1;
}

/* lseek (B0:33h): from the start (0), the position (1) or the end (2);
   the new position, or -1 for a bad handle, whence or a position before
   the start. */
s32 k_lseek(s32 fd, s32 offset, s32 whence) {
  kr_file *f = kr_file_of(fd);
  if (!f) return -1;
  s32 base = whence == 0 ? 0 : whence == 1 ? (s32)f->pos : whence == 2 ? (s32)f->size : -1;
  if (whence < 0 || whence > 2) return -1;
  s32 pos = base + offset;
  if (pos < 0) return -1;
  f->pos = (u32)pos;
  return pos;
}

static s32 cd_read_file(kr_file *f, u8 *dst, u32 len) {
  if (f->pos >= f->size) return 0;
  if (len > f->size - f->pos) len = f->size - f->pos;
  u32 done = 0;
  u32 sr = irq_off();
  int r = 0;
  while (!r && done < len) {
    u32 pos = f->pos + done;
    u32 lba = f->lba + pos / ISO_SECTOR, off = pos % ISO_SECTOR;
    u32 left = len - done;
    if (off == 0 && left >= ISO_SECTOR && !((u32)(dst + done) & 3)) {
      /* Whole sectors straight to their place. */
      u32 n = left / ISO_SECTOR;
      s_cached_lba = 0;
      r = cd_read(lba, n, dst + done, ISO_SECTOR);
      done += n * ISO_SECTOR;
      continue;
    }
    r = read_sector(0, lba, kr_sector);
    u32 n = ISO_SECTOR - off < left ? ISO_SECTOR - off : left;
    for (u32 i = 0; !r && i < n; i++) dst[done + i] = kr_sector[off + i];
    if (!r) done += n;
  }
  irq_restore(sr);
  if (r) {
    s_mounted = 0;
    return -1;
  }
  f->pos += done;
  return (s32)done;
}

/* read (B0:34h): the bytes read (fewer at the end of the file), or -1. */
s32 k_read(s32 fd, void *dst, s32 len) {
  if (fd == 0) return 0; /* no console input */
  kr_file *f = kr_file_of(fd);
  if (!f || !dst || len < 0) return -1;
  if (f->dev == KR_DEV_CDROM) return cd_read_file(f, dst, (u32)len);
  return kr_card_read(f, dst, (u32)len);
}

/* write (B0:35h): the console (handle 1) writes to the log; the CD is read
   only. */
s32 k_write(s32 fd, const void *src, s32 len) {
  if (len < 0 || !src) return -1;
  if (fd == 1) {
    for (s32 i = 0; i < len; i++) k_putchar(((const char *)src)[i]);
    return len;
  }
  kr_file *f = kr_file_of(fd);
  if (!f || f->dev == KR_DEV_CDROM) return -1;
  return kr_card_write(f, src, (u32)len);
}

/* close (B0:36h): the handle, or -1 for one not open. */
s32 k_close(s32 fd) {
  kr_file *f = kr_file_of(fd);
  if (!f) return -1;
  if (f->dev != KR_DEV_CDROM) kr_card_close(f);
  f->dev = 0;
  return fd;
}

/* ioctl (B0:37h): no device here takes control requests. */
s32 k_ioctl(s32 fd, u32 cmd, u32 arg) {
  (void)fd, (void)cmd, (void)arg;
  return -1;
}

/* exit (B0:38h): the program has ended; the machine waits. */
void k_exit(s32 code) {
  k_printf("kernel: exit(%d)\n", (int)code);
  for (;;) {
  }
}

/* ? and * (the rest) against a name without its version, ignoring case. */
static int pattern_matches(const char *pat, const char *name) {
  u32 n = 0;
  while (name[n] && name[n] != ';') n++;
  u32 i = 0;
  for (; pat[i] && pat[i] != ';'; i++) {
    if (pat[i] == '*') return 1;
    if (i >= n) return 0;
    if (pat[i] != '?' && upper(pat[i]) != upper(name[i])) return 0;
  }
  return i == n;
}

static kr_dirent *cd_next(kr_dirent *d) {
  char name[ISO_MAX_NAME + 2];
  iso_entry e;
  u32 sr = irq_off();
  int r;
  while ((r = iso_dir_next(&s_vol, s_find.lba, s_find.size, &s_find.cursor, name, sizeof name, &e)) ==
         ISO_OK) {
    if (pattern_matches(s_find.pattern, name)) break;
  }
  irq_restore(sr);
  if (r) {
    s_find.active = 0;
    return 0;
  }
  u32 i = 0;
  for (; name[i] && i < sizeof d->name - 1; i++) d->name[i] = name[i];
  d->name[i] = 0;
  d->attr = e.is_dir ? 0x10 : 0;
  d->size = (s32)e.size;
  d->next = 0;
  d->head = (s32)e.lba;
  for (i = 0; i < 4; i++) d->system[i] = 0;
  return d;
}

/* firstfile (B0:42h): the first entry of the directory that matches the
   last component of name (with ? and *), in d; null when none. */
kr_dirent *k_firstfile(const char *name, kr_dirent *d) {
  const char *rest;
  int dev = device_of(name, &rest);
  if (!d) return 0;
  s_search_dev = (u32)dev;
  if (dev == 2 || dev == 3) return kr_card_firstfile((u32)(dev - 2), rest, d);
  if (dev != 1) return 0;
  const char *last = rest;
  for (const char *p = rest; *p; p++)
    if (*p == '\\' || *p == '/') last = p + 1;
  u32 n = 0;
  while (last[n] && n < ISO_MAX_NAME) {
    s_find.pattern[n] = last[n];
    n++;
  }
  s_find.pattern[n] = 0;
  s_find.active = 0;
  u32 sr = irq_off();
  int r = mount();
  iso_entry dir = {s_vol.root_lba, s_vol.root_size, 1};
  if (!r && last != rest) {
    /* The directory part, up to the last separator. */
    char path[ISO_MAX_NAME * 2 + 8];
    u32 len = (u32)(last - name);
    if (len >= sizeof path) len = sizeof path - 1;
    for (u32 i = 0; i < len; i++) path[i] = name[i];
    path[len] = 0;
    r = iso_find(&s_vol, path, &dir);
    if (!r && !dir.is_dir) r = ISO_ERR_NOT_FOUND;
    if (r == ISO_ERR_BAD_PATH && len <= 7) { /* "cdrom:\" alone: the root */
      dir.lba = s_vol.root_lba;
      dir.size = s_vol.root_size;
      r = 0;
    }
  }
  irq_restore(sr);
  if (r) return 0;
  s_find.active = 1;
  s_find.lba = dir.lba;
  s_find.size = dir.size;
  s_find.cursor = 0;
  return cd_next(d);
}

/* nextfile (B0:43h): the next match of the search firstfile began. */
kr_dirent *k_nextfile(kr_dirent *d) {
  if (!d) return 0;
  if (s_search_dev == 2 || s_search_dev == 3) return kr_card_search_active() ? kr_card_nextfile(d) : 0;
  if (!s_find.active) return 0;
  return cd_next(d);
}

/* CdGetLbn (A0:A4h): the first sector of a file, or -1. */
s32 k_cd_get_lbn(const char *name) {
  iso_entry e;
  u32 sr = irq_off();
  int r = mount();
  if (!r) r = iso_find(&s_vol, name, &e);
  irq_restore(sr);
  return r ? -1 : (s32)e.lba;
}

/* CdReadSector (A0:A5h): count 2048-byte sectors from lba; count, or -1. */
s32 k_cd_read_sector(s32 count, s32 lba, void *dst) {
  if (count <= 0 || lba < 0 || !dst) return -1;
  u32 sr = irq_off();
  s_cached_lba = 0;
  int r = cd_read((u32)lba, (u32)count, dst, ISO_SECTOR);
  irq_restore(sr);
  return r ? -1 : count;
}

/* _96_init (A0:71h, also 54h): the drive set up again (Init, double
   speed, 2048-byte sectors); the disc is mounted afresh on the next file
   access. 1 when the drive answered, else 0. */
u32 k_cd_reinit(void) {
  u32 sr = irq_off();
  s_mounted = 0;
  s_cached_lba = 0;
  int r = cd_init();
  irq_restore(sr);
  return r == CD_OK;
}

/* _96_remove (A0:72h, also 56h): the kernel lets go of the drive, for a
   program that drives it through interrupts of its own: nothing pending at
   the drive or at the interrupt controller, the disc mounted afresh on the
   next file access (the program may change the drive's mode). */
u32 k_cd_remove(void) {
  u32 sr = irq_off();
  s_mounted = 0;
  s_cached_lba = 0;
  cd_release();
  irq_restore(sr);
  return 0;
}

/* CdGetStatus (A0:A6h): the drive's status byte, or -1. */
s32 k_cd_get_status(void) {
  u8 stat = 0;
  u32 sr = irq_off();
  int r = cd_get_status(&stat);
  irq_restore(sr);
  return r ? -1 : stat;
}

/* Load (A0:42h): the PS-X EXE's text read to its address; its header's
   program part (from offset 0x10, 60 bytes) copied to hdr. 1, or 0. */
u32 k_load(const char *name, u32 *hdr) {
  s32 fd = k_open(name, KR_O_READ);
  if (fd < 0) {
    k_printf("kernel: cannot load %s\n", name ? name : "(null)");
    return 0;
  }
  kr_file *f = kr_file_of(fd);
  u32 ok = 0;
  exe_info e;
  if (f->dev == KR_DEV_CDROM && cd_read_file(f, kr_sector, ISO_SECTOR) == ISO_SECTOR) {
    s_cached_lba = 0;
    u8 head[0x50];
    for (u32 i = 0; i < 0x4C; i++) head[i] = kr_sector[i];
    if (exe_check(kr_sector, f->size, &e) == EXE_OK &&
        cd_read_file(f, (u8 *)e.t_addr, e.t_size) == (s32)e.t_size) {
      if (hdr)
        for (u32 i = 0; i < 15; i++) hdr[i] = i < 10 ? rd_le32(head + 0x10 + 4 * i) : 0;
      if (hdr) {
        hdr[0] = e.pc;
        hdr[1] = e.gp;
        hdr[2] = e.t_addr;
        hdr[6] = e.b_addr;
        hdr[8] = e.s_addr;
      }
      ok = 1;
    }
  }
  k_close(fd);
  if (ok) k_flush_cache();
  else k_printf("kernel: cannot load %s\n", name);
  return ok;
}

/* LoadExec (A0:51h): Load, then Exec with the stack at stack_base +
   stack_offset (when stack_base is set); does not return when it loads. */
u32 k_load_exec(const char *name, u32 stack_base, u32 stack_offset) {
  static u32 hdr[15];
  /* The name may lie where the program loads: keep a copy. */
  static char copy[128];
  u32 i = 0;
  for (; name && name[i] && i < sizeof copy - 1; i++) copy[i] = name[i];
  copy[i] = 0;
  name = copy;
  if (!k_load(name, hdr)) return 0;
  if (stack_base) {
    hdr[8] = stack_base;
    hdr[9] = stack_offset;
  }
  k_printf("kernel: exec %s pc=%08X\n", name, hdr[0]);
  k_exec(hdr, 1, 0);
  for (;;) {
  }
}
