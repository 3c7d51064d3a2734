#include "disc.h"

#include "../bios/rom/cdrom.h"
#include "../bios/rom/iso9660.h"
#include "status.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)

static u8 s_sector[ISO_SECTOR] __attribute__((aligned(4)));
static int s_error;

static int read_sector(void *ctx, u32 lba, u8 *buf) {
  (void)ctx;
  s_error = cd_read(lba, 1, buf, ISO_SECTOR);
  return s_error;
}

static u32 fail(u32 result, int err) {
  STATUS->cd_error = (u32)err;
  STATUS->cd_result = result;
  return 0;
}

u32 disc_read_data(u8 *buf) {
  int r = cd_init();
  if (r) return fail(DEMO_CD_DRIVE_ERROR, r);
  iso_volume vol;
  r = iso_mount(&vol, read_sector, 0, s_sector);
  if (r) return fail(r == ISO_ERR_READ ? DEMO_CD_DRIVE_ERROR : DEMO_CD_NOT_FOUND, r == ISO_ERR_READ ? s_error : r);
  iso_entry e;
  r = iso_find(&vol, DEMO_DATA_PATH, &e);
  if (r == ISO_ERR_READ) return fail(DEMO_CD_DRIVE_ERROR, s_error);
  if (r || e.is_dir || e.size == 0) return fail(DEMO_CD_NOT_FOUND, r);
  if (e.size > DEMO_DATA_MAX) return fail(DEMO_CD_TOO_LARGE, 0);
  u32 sectors = (e.size + ISO_SECTOR - 1) / ISO_SECTOR;
  u32 last = e.size - (sectors - 1) * ISO_SECTOR;
  r = cd_read(e.lba, sectors, buf, last);
  if (r) return fail(DEMO_CD_DRIVE_ERROR, r);
  STATUS->cd_size = e.size;
  STATUS->cd_checksum = demo_fnv1a(buf, e.size);
  STATUS->cd_result = DEMO_CD_OK;
  return e.size;
}
