/* The data file, read from the disc at run time through the drive's
   registers (the boot loader's driver, guest/bios/rom/cdrom.c) and the
   ISO 9660 lookup. */
#ifndef DEMO_DISC_H
#define DEMO_DISC_H

#include "../lib/types.h"

#define DEMO_DATA_PATH "cdrom:\\DATA\\DEMO.DAT;1"
#define DEMO_DATA_MAX (8 * 2048)
#define DEMO_MOVIE_PATH "cdrom:\\DATA\\MOVIE.CLP;1"
#define DEMO_STREAM_PATH "cdrom:\\DATA\\STREAM.XA;1"

/* Reads DEMO_DATA_PATH into buf (DEMO_DATA_MAX bytes) and fills the CD
   fields of the status block. Returns the file size, or 0 on failure. */
u32 disc_read_data(u8 *buf);

/* Reads a whole file of at most max bytes into buf (after disc_read_data
   started the drive). Returns its size, or 0 on failure. */
u32 disc_read_file(const char *path, u8 *buf, u32 max);

/* Finds a file: its first sector and size. Returns 1 when found. */
int disc_find_file(const char *path, u32 *lba, u32 *size);

#endif
