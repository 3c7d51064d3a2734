/* The boot loader's CD-ROM driver: commands through the drive's registers,
   polled with interrupts off; sector data by DMA channel 3. */
#ifndef BIOS_CDROM_H
#define BIOS_CDROM_H

#include "../common/types.h"

enum {
  CD_OK = 0,
  CD_ERR_NO_DISC,  /* the drive reports its shell open */
  CD_ERR_TIMEOUT,  /* the drive did not answer */
  CD_ERR_DRIVE,    /* an error response or an unexpected one */
  CD_ERR_DMA,      /* the sector transfer did not finish */
  CD_ERR_RANGE,    /* a position beyond the disc's 80 minutes */
};

/* Every response type enabled as an interrupt, responses pending and the
   parameter FIFO dropped, the drive's line acknowledged: no command runs. */
void cd_release(void);
/* cd_release, Init, then double speed with 2048-byte sectors. */
int cd_init(void);
/* Reads count sectors from lba: Setloc, SeekL, ReadN, the sectors, Pause.
   Sector i goes to dest + 2048 i; of the last only last_bytes (1..2048). */
int cd_read(u32 lba, u32 count, u8 *dest, u32 last_bytes);
/* Getstat: the drive's status byte. */
int cd_get_status(u8 *stat);
const char *cd_error_text(int err);

#endif
