/* ISO 9660 as the boot loader reads it: the primary volume descriptor and
   directory records, through a sector reader. */
#ifndef BIOS_ISO9660_H
#define BIOS_ISO9660_H

#include "../common/types.h"

#define ISO_SECTOR 2048
#define ISO_PVD_LBA 16
#define ISO_MAX_DESCRIPTORS 16  /* volume descriptors looked at from LBA 16 */
#define ISO_MAX_DIR_SECTORS 64  /* sectors of one directory searched */
#define ISO_MAX_DEPTH 8         /* path components */
#define ISO_MAX_NAME 64         /* bytes of one path component */

enum {
  ISO_OK = 0,
  ISO_ERR_READ,      /* the reader failed */
  ISO_ERR_NOT_ISO,   /* no usable primary volume descriptor */
  ISO_ERR_NOT_FOUND, /* no such file or directory */
  ISO_ERR_BAD_DIR,   /* a directory record runs past its sector */
  ISO_ERR_BAD_PATH,  /* too many or too long path components */
};

/* Reads one 2048-byte sector; 0 on success. */
typedef int (*iso_read_fn)(void *ctx, u32 lba, u8 *buf);

typedef struct {
  iso_read_fn read;
  void *ctx;
  u8 *buf; /* ISO_SECTOR bytes of scratch */
  u32 root_lba;
  u32 root_size;
} iso_volume;

typedef struct {
  u32 lba;
  u32 size;
  int is_dir;
} iso_entry;

int iso_mount(iso_volume *v, iso_read_fn read, void *ctx, u8 *buf);
/* path: optional "cdrom:" prefix, then names separated by '\' or '/'; a
   name matches without regard to case, version (";1") or a trailing dot. */
int iso_find(iso_volume *v, const char *path, iso_entry *out);
/* The next record of the directory at (lba, size) from *cursor (0 at its
   start; moved past the record), without "." and "..": its name (cut to
   name_max - 1 bytes, zero-ended) and entry. ISO_ERR_NOT_FOUND at the end. */
int iso_dir_next(iso_volume *v, u32 lba, u32 size, u32 *cursor, char *name, u32 name_max,
                 iso_entry *out);
const char *iso_error_text(int err);

#endif
