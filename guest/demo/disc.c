/*
 * Looks files up by path on the disc and reads them whole into a caller's buffer, mounting the
 * volume anew for each lookup. disc_read_data has to come first, because it alone initialises the
 * drive; it also reports its outcome in the status block, which the other two entry points leave
 * alone. All lookups share one sector buffer, so they must not overlap.
 */
#include "disc.h"

#include "../bios/rom/cdrom.h"
#include "../bios/rom/iso9660.h"
#include "status.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)

static u8 s_sector[ISO_SECTOR] __attribute__((aligned(4)));
static int s_error;

static int read_sector(void *ctx, u32 lba, u8 *buf) {
  (void)ctx;
  /* The ISO code reduces a failed read to ISO_ERR_READ, so the driver's own code is kept here for
     read_file to report. */
  s_error = cd_read(lba, 1, buf, ISO_SECTOR);
  return s_error;
}

static u32 fail(u32 result, int err) {
  STATUS->cd_error = (u32)err;
  STATUS->cd_result = result;
  return 0;
}

/* Finds and reads one file; returns a DEMO_CD_* result, the error in *err. */
static u32 read_file(const char *path, u8 *buf, u32 max, u32 *size, int *err) {
  *err = 0;
  iso_volume vol;
  int r = iso_mount(&vol, read_sector, 0, s_sector);
  if (r) {
    *err = r == ISO_ERR_READ ? s_error : r;
    return r == ISO_ERR_READ ? DEMO_CD_DRIVE_ERROR : DEMO_CD_NOT_FOUND;
  }
  iso_entry e;
  r = iso_find(&vol, path, &e);
  if (r == ISO_ERR_READ) {
    *err = s_error;
    return DEMO_CD_DRIVE_ERROR;
  }
  /* For a directory or an empty file r is 0, so the result says not found while the error stays 0. */
  if (r || e.is_dir || e.size == 0) {
    *err = r;
    return DEMO_CD_NOT_FOUND;
  }
  if (e.size > max) return DEMO_CD_TOO_LARGE;
  u32 sectors = (e.size + ISO_SECTOR - 1) / ISO_SECTOR;
  /* A file of 5000 bytes takes 3 sectors, the last holding 5000 - 4096 = 904 bytes. With size 0
     ruled out above, this stays within the 1..2048 that cd_read accepts. */
  u32 last = e.size - (sectors - 1) * ISO_SECTOR;
  r = cd_read(e.lba, sectors, buf, last);
  if (r) {
    *err = r;
    return DEMO_CD_DRIVE_ERROR;
  }
  *size = e.size;
  return DEMO_CD_OK;
}

int disc_find_file(const char *path, u32 *lba, u32 *size) {
  iso_volume vol;
  iso_entry e;
  if (iso_mount(&vol, read_sector, 0, s_sector) || iso_find(&vol, path, &e) || e.is_dir || e.size == 0) return 0;
  *lba = e.lba;
  *size = e.size;
  return 1;
}

u32 disc_read_file(const char *path, u8 *buf, u32 max) {
  u32 size = 0;
  int err;
  return read_file(path, buf, max, &size, &err) == DEMO_CD_OK ? size : 0;
}

u32 disc_read_data(u8 *buf) {
  int r = cd_init();
  if (r) return fail(DEMO_CD_DRIVE_ERROR, r);
  u32 size = 0;
  u32 result = read_file(DEMO_DATA_PATH, buf, DEMO_DATA_MAX, &size, &r);
  if (result != DEMO_CD_OK) return fail(result, r);
  STATUS->cd_size = size;
  STATUS->cd_checksum = demo_fnv1a(buf, size);
  STATUS->cd_result = DEMO_CD_OK;
  return size;
}
